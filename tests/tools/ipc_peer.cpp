// A user agent's side of the local channel and nothing else, for tests that need a second
// process (often of another user): it reads its secret from descriptor 3 as a launched user
// agent does, fetches its configuration, registers, says hello and waits to be told to go.
//
//   ipc_peer CONNECTION_INFO_BASE64 SESSION_ID bootstrap   fd 3: the one-time secret
//   ipc_peer CONNECTION_INFO_BASE64 SESSION_ID key         fd 3: the session key itself
//
// Exit status: 0 registered and told to go; 2 no configuration; 3 no registration; 4 the link
// dropped before the goodbye.
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <iostream>
#include <string>

#include "platforms/posix/unix_secure_ipc.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

using namespace tamber;
namespace ipc = tamber::platforms::ipc;

namespace {

std::string read_fd3() {
  std::string text;
  char buffer[256];
  for (;;) {
    const auto n = ::read(3, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

json hello(const std::string& session_id) {
  return json{{"type", "hello"}, {"uid", ::getuid()}, {"session_id", "forged-" + session_id}};
}
json session_of(const std::string& session_id) {
  return json{{"session_id", session_id}, {"user_id", std::to_string(::getuid())}};
}

awaitable<int> run(std::string info, std::string session_id, bool bootstrap, std::string secret) {
  std::string key = secret;
  if (bootstrap) {
    auto fetching = ipc::fetch_service_config(info, secret);
    auto config = co_await std::move(fetching);
    if (!config) co_return 2;
    auto wrapped = config->value("encryption_key", std::string());
    auto decoded = base64::decode(wrapped);
    if (!decoded) co_return 2;
    key = *decoded;
  }
  auto client = ipc::make_unix_client(co_await asio::this_coro::executor, "user_agent");
  bool told_to_go = false;
  client->set_message_handler([&](json message) {
    if (message.value("command", std::string()) == "shutdown") {
      told_to_go = true;
      client->disconnect();
    }
  });
  auto session = session_of(session_id);
  auto connecting = client->connect(info, key, std::move(session));
  if (!co_await std::move(connecting)) co_return 3;
  auto greeting = hello(session_id);
  auto sending = client->send_message(std::move(greeting));
  co_await std::move(sending);
  co_await client->wait_closed();
  co_return told_to_go ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ipc_peer CONNECTION_INFO_BASE64 SESSION_ID bootstrap|key\n";
    return 64;
  }
  log::Settings settings;
  settings.level = spdlog::level::debug;
  log::set_up(settings);
  const auto info = base64::decode(argv[1]);
  if (!info) return 64;
  asio::io_context loop;
  int status = 1;
  // Named first: a coroutine's by-value parameters must not come from temporaries (GCC 12).
  std::string session_id = argv[2];
  std::string secret = read_fd3();
  std::string connection_info = *info;
  auto peer = run(std::move(connection_info), std::move(session_id), std::string(argv[3]) == "bootstrap", std::move(secret));
  asio::co_spawn(loop, std::move(peer),
                 [&](std::exception_ptr e, int s) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& error) {
                       std::cerr << "ipc_peer: " << error.what() << "\n";
                     }
                     return;
                   }
                   status = s;
                 });
  loop.run();
  return status;
}

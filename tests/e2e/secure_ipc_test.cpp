// The local channel over a real Unix socket: the service's server in this process, user agents
// as clients in this process or as separate processes of another user (tests/tools/ipc_peer).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <functional>
#include <sstream>

#include "platforms/posix/unix_secure_ipc.hpp"
#include "platforms/process_async.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

using namespace tamber;
namespace ipc = tamber::platforms::ipc;
using Socket = asio::local::stream_protocol::socket;
using tamber::testing::CapturedLog;

namespace {

// Runs one task on the loop (with whatever else is there: the server) until it ends.
template <typename T>
T run_task(asio::io_context& loop, awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    loop.stop();
  });
  loop.restart();
  loop.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

json session_of(const std::string& id) { return json{{"session_id", id}, {"user_id", std::to_string(::getuid())}}; }
json hello(const std::string& claimed) { return json{{"type", "hello"}, {"session_id", claimed}}; }
json register_message(const std::string& id) { return json{{"type", "register"}, {"session", session_of(id)}}; }
json shutdown_command() { return json{{"type", "command"}, {"command", "shutdown"}, {"data", json::object()}}; }

struct Server {
  asio::io_context loop;
  std::shared_ptr<ipc::SecureIPCServer> server;
  std::string info;
  std::vector<json> received;
  std::function<std::optional<json>(const json&)> answer = [](const json&) { return std::nullopt; };

  explicit Server(ipc::UnixServerOptions options = {}) {
    server = ipc::make_unix_server(loop.get_executor(), "agent-under-test", options);
    info = server->start([this](json message) -> awaitable<std::optional<json>> {
      received.push_back(message);
      co_return answer(received.back());
    });
  }
  ~Server() { server->stop(); }
  std::string socket_path() const { return ipc::parse_connection_info(info).socket_path; }

  // A session for this process's user, its key, and a configuration waiting under a secret.
  struct Launch {
    std::string key, secret;
  };
  // The launched process is this one unless told otherwise (0: bound later).
  Launch launch(const std::string& session_id, subprocess::UserId uid, subprocess::ProcessId pid = ::getpid()) {
    Launch l;
    l.key = server->admit_session(session_id, uid);
    json config = {{"encryption_key", base64::encode(l.key)}, {"session", session_of(session_id)}};
    l.secret = server->offer_config(session_id, config);
    if (pid) server->bind_config(l.secret, pid);
    return l;
  }

  // Turns the loop until the condition holds (or 10 s pass).
  bool turn_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      loop.restart();
      loop.run_for(std::chrono::milliseconds(20));
    }
    return done();
  }
};

// A peer that speaks raw bytes. Answers what came back before the server closed (or 5 s passed),
// and whether it did close.
struct RawOutcome {
  std::string bytes;
  bool closed = false;
};
awaitable<RawOutcome> raw_exchange(std::string path, std::vector<std::string> pieces, bool until_first_frame = false) {
  Socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
  for (const auto& piece : pieces) {
    co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
    // Apart in time, so that the server sees them in separate reads.
    asio::steady_timer gap(socket.get_executor(), std::chrono::milliseconds(30));
    co_await gap.async_wait(asio::use_awaitable);
  }
  RawOutcome outcome;
  asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(5));
  limit.async_wait([&](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  ipc::FrameDecoder decoder(ipc::MAX_CLIENT_FRAME);
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      outcome.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
      break;
    }
    outcome.bytes.append(buffer, n);
    decoder.feed(std::string_view(buffer, n));
    if (until_first_frame && decoder.next()) break;
  }
  limit.cancel();
  co_return outcome;
}

awaitable<bool> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

std::string big_endian(std::uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

awaitable<std::optional<json>> fetch(std::string info, std::string secret) {
  auto fetching = ipc::fetch_service_config(std::move(info), std::move(secret));
  co_return co_await std::move(fetching);
}

// By-value coroutine parameters come from named values, never temporaries (GCC 12).
awaitable<bool> connect(std::shared_ptr<ipc::SecureIPCClient> client, std::string info, std::string key, const char* id) {
  auto session = session_of(id);
  auto connecting = client->connect(std::move(info), std::move(key), std::move(session));
  co_return co_await std::move(connecting);
}

awaitable<bool> send(std::shared_ptr<ipc::SecureIPCClient> client, json message) {
  auto sending = client->send_message(std::move(message));
  co_await std::move(sending);
  co_return true;
}

}  // namespace

TEST(SecureIpc, BootstrapsRegistersAndCarriesMessagesBothWays) {
  Server s;
  const auto launch = s.launch("s1", ::getuid());
  struct stat dir {}, sock {};
  ASSERT_EQ(::stat(s.socket_path().c_str(), &sock), 0);
  const auto directory = s.socket_path().substr(0, s.socket_path().rfind('/'));
  ASSERT_EQ(::stat(directory.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_uid, ::geteuid());
  EXPECT_EQ(dir.st_mode & 07777, ::geteuid() == 0 ? 0711u : 0700u);
  EXPECT_EQ(sock.st_mode & 0777, ::geteuid() == 0 ? 0666u : 0600u);
  EXPECT_EQ(s.info.find(launch.key), std::string::npos);

  const auto config = run_task(s.loop, fetch(s.info, launch.secret));
  ASSERT_TRUE(config);
  EXPECT_EQ(*base64::decode((*config)["encryption_key"].get<std::string>()), launch.key);
  EXPECT_FALSE(run_task(s.loop, fetch(s.info, launch.secret))) << "a secret is good once";

  auto client = ipc::make_unix_client(s.loop.get_executor(), "user_agent");
  std::vector<json> to_client;
  client->set_message_handler([&](json m) { to_client.push_back(std::move(m)); });
  ASSERT_TRUE(run_task(s.loop, connect(client, s.info, launch.key, "s1")));
  EXPECT_EQ(s.server->client_ids(), std::vector<std::string>{"s1"});
  EXPECT_EQ(s.server->client_session("s1")->value("session_id", ""), "s1");

  // The server names the sender, whatever the sender wrote; a reply goes back on the same link.
  s.answer = [](const json& m) -> std::optional<json> { return json{{"type", "pong"}, {"to", m["type"]}}; };
  const auto forged = hello("someone-else");
  run_task(s.loop, send(client, forged));
  ASSERT_TRUE(s.turn_until([&] { return to_client.size() == 1; }));
  EXPECT_EQ(s.received.at(0)["session_id"], "s1");
  EXPECT_EQ(to_client[0]["type"], "pong");
  s.answer = [](const json&) { return std::nullopt; };

  const json command = shutdown_command();
  EXPECT_TRUE(s.server->send_to_session("s1", command));
  EXPECT_FALSE(s.server->send_to_session("nobody", command));
  ASSERT_TRUE(s.turn_until([&] { return to_client.size() == 2; }));
  EXPECT_EQ(to_client[1], command);

  // The largest message the service reads goes through; one byte more is refused by the
  // sender, and the link stays up.
  json largest = {{"type", "blob"}, {"data", ""}};
  largest["data"] = std::string(ipc::MAX_SERVER_JSON - wire::dumps(largest).size(), 'x');
  ASSERT_EQ(wire::dumps(largest).size(), ipc::MAX_SERVER_JSON);
  run_task(s.loop, send(client, largest));
  ASSERT_TRUE(s.turn_until([&] { return s.received.size() == 2; }));
  EXPECT_EQ(s.received[1]["data"].get_ref<const std::string&>().size(), largest["data"].get_ref<const std::string&>().size());
  largest["data"] = largest["data"].get<std::string>() + "x";
  EXPECT_THROW(run_task(s.loop, send(client, largest)), std::length_error);
  const auto plain_hello = hello("s1");
  run_task(s.loop, send(client, plain_hello));
  ASSERT_TRUE(s.turn_until([&] { return s.received.size() == 3; }));

  // Stopping the server ends the client's reader and removes the socket's directory.
  s.server->stop();
  ASSERT_TRUE(s.turn_until([&] { return !client->is_open(); }));
  EXPECT_NE(::access(directory.c_str(), F_OK), 0);
}

TEST(SecureIpc, BadInputClosesOnlyItsOwnConnection) {
  CapturedLog log;
  Server s;
  const auto s1 = s.launch("s1", ::getuid());
  const auto s2 = s.launch("s2", ::getuid());
  auto client = ipc::make_unix_client(s.loop.get_executor(), "user_agent");
  ASSERT_TRUE(run_task(s.loop, connect(client, s.info, s1.key, "s1")));

  const auto k1 = *crypto::Fernet::from_key(s1.key);
  const auto k2 = *crypto::Fernet::from_key(s2.key);
  const auto register_s1 = ipc::encode_frame(k1.encrypt(wire::dumps(register_message("s1"))));
  auto tampered = k1.encrypt(wire::dumps(hello("s1")));
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"length 0", {big_endian(0)}, "Error handling client message"},
      {"length 2^32-1", {big_endian(0xffffffffu)}, "Message too large"},
      {"length 1,048,577", {big_endian(ipc::MAX_SERVER_FRAME + 1) + "{}"}, "Message too large"},
      {"neither JSON nor token", {ipc::encode_frame("this is not a token")}, "Error handling client message"},
      {"unencrypted register", {ipc::encode_frame(wire::dumps(register_message("s1")))}, "Refused an unencrypted register"},
      {"register with another session's key",
       {ipc::encode_frame(k2.encrypt(wire::dumps(register_message("s1"))))}, "Refused registration of session s1"},
      {"another session's key once registered",
       {register_s1, ipc::encode_frame(k2.encrypt(wire::dumps(hello("s1"))))}, "Error handling client message"},
      {"tampered HMAC once registered", {register_s1, ipc::encode_frame(tampered)}, "Error handling client message"},
  };
  const auto path = s.socket_path();
  for (const auto& c : cases) {
    const auto before = log.lines.str().size();
    const auto outcome = run_task(s.loop, raw_exchange(path, c.pieces));
    EXPECT_TRUE(outcome.closed) << c.name;
    EXPECT_NE(log.lines.str().find(c.logged, before), std::string::npos) << c.name << "\n" << log.lines.str().substr(before);
  }
  EXPECT_TRUE(s.received.empty()) << "nothing bad reached the handler";

  // The well-behaved client was never disturbed. It no longer holds the table's entry: a raw
  // peer registered as s1 above took it over, and the entry went with that peer's connection.
  EXPECT_TRUE(client->is_open());
  const auto plain_hello = hello("s1");
  run_task(s.loop, send(client, plain_hello));
  ASSERT_TRUE(s.turn_until([&] { return s.received.size() == 1; }));

  // A frame whose header arrives in pieces, cut at every byte.
  for (std::size_t cut = 1; cut <= 4; ++cut) {
    std::vector<std::string> pieces = {register_s1.substr(0, cut), register_s1.substr(cut)};
    const auto outcome = run_task(s.loop, raw_exchange(path, std::move(pieces), true));
    ipc::FrameDecoder decoder(ipc::MAX_CLIENT_FRAME);
    decoder.feed(outcome.bytes);
    const auto reply = decoder.next();
    ASSERT_TRUE(reply) << "cut at " << cut;
    EXPECT_EQ(ipc::open_token(k1, *reply)->value("type", ""), "registered") << "cut at " << cut;
  }
}

TEST(SecureIpc, PeersOfAnotherUserAreHeldToTheirOwnSessions) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  const std::string name = "tbipc" + std::to_string(::getpid());
  ASSERT_EQ(subprocess::run({"useradd", "--no-create-home", "--shell", "/bin/sh", name}).exit_code, 0);
  struct Remove {
    std::string name;
    ~Remove() { subprocess::run({"userdel", name}); }
  } remove{name};
  const auto account = subprocess::lookup_account(name);
  ASSERT_TRUE(account);
  const auto uid = account->credentials.uid;
  // The peer runs from a place its user can surely reach (the build tree may be in a private home).
  tamber::testing::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  const auto peer_binary = bin / "ipc_peer";
  ASSERT_EQ(subprocess::run({"cp", IPC_PEER_BINARY, peer_binary}).exit_code, 0);

  CapturedLog log;
  ipc::UnixServerOptions options;
  options.limits.config_lifetime = std::chrono::seconds(2);
  Server s(options);
  // The user agent says hello; the service tells it to go.
  s.answer = [](const json& m) -> std::optional<json> {
    if (m.value("type", "") == "hello") return shutdown_command();
    return std::nullopt;
  };
  // The peer is the process launched with the secret it shows.
  auto peer = [&](const std::string& session, const std::string& mode, const std::string& on_fd3) {
    subprocess::Options how;
    how.fd3_input = on_fd3;
    how.as_user = account->credentials;
    how.capture = false;
    std::vector<std::string> argv = {peer_binary, base64::encode(s.info), session, mode};
    const auto started = subprocess::start(argv, how);
    if (mode == "bootstrap") s.server->bind_config(on_fd3, started.pid);
    int status = 0;
    bool reaped = false;
    subprocess::Completed done;
    EXPECT_TRUE(s.turn_until([&] { return reaped = reaped || ::waitpid(started.pid, &status, WNOHANG) == started.pid; }));
    done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return done;
  };

  const auto mine = s.launch("user-session", uid, 0);
  const auto roots = s.launch("root-session", 0, 0);

  // Its own session: bootstrapped, registered, greeted, told to go.
  auto done = peer("user-session", "bootstrap", mine.secret);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  ASSERT_EQ(s.received.size(), 1u);
  EXPECT_EQ(s.received[0]["uid"], uid);
  EXPECT_EQ(s.received[0]["session_id"], "user-session");

  // Root's session: its secret is refused to this user, and burnt for everyone.
  done = peer("root-session", "bootstrap", roots.secret);
  EXPECT_EQ(done.exit_code, 2) << done.err;
  EXPECT_TRUE(log.has("from uid " + std::to_string(uid) + " (pid")) << log.lines.str();
  EXPECT_TRUE(log.has("its secret is shown by another user than the session's")) << log.lines.str();
  EXPECT_FALSE(run_task(s.loop, fetch(s.info, roots.secret)));
  // Even holding root's session key, this user cannot register as that session.
  done = peer("root-session", "key", roots.key);
  EXPECT_EQ(done.exit_code, 3) << done.err;
  EXPECT_TRUE(log.has("neither JSON nor a token of this peer's session (peer pid")) << log.lines.str();
  EXPECT_FALSE(s.server->has_client("root-session"));
  // Reused and expired secrets.
  done = peer("user-session", "bootstrap", mine.secret);
  EXPECT_EQ(done.exit_code, 2) << done.err;
  EXPECT_TRUE(log.has("its secret is unknown or already used"));
  const auto late = s.launch("user-session", uid, 0);
  run_task(s.loop, pause(std::chrono::milliseconds(2100)));
  done = peer("user-session", "bootstrap", late.secret);
  EXPECT_EQ(done.exit_code, 2) << done.err;
  EXPECT_TRUE(log.has("its secret is expired"));
  EXPECT_EQ(s.received.size(), 1u);
  // Secrets and keys never reach the log.
  for (const auto& secret : {mine.secret, roots.secret, late.secret, mine.key, roots.key, late.key})
    EXPECT_FALSE(log.has(secret)) << secret;
}

namespace {

// A raw peer that registers and then never reads again.
awaitable<std::optional<Socket>> register_raw(std::string path, std::string frame) {
  std::optional<Socket> socket(co_await asio::this_coro::executor);
  co_await socket->async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
  co_await asio::async_write(*socket, asio::buffer(frame), asio::use_awaitable);
  co_return socket;
}

}  // namespace

TEST(SecureIpc, ANewerRegistrationTakesOverAndAPeerThatStopsReadingLosesOnlyItsLink) {
  CapturedLog log;
  Server s;
  const auto s1 = s.launch("s1", ::getuid());
  auto first = ipc::make_unix_client(s.loop.get_executor(), "user_agent");
  ASSERT_TRUE(run_task(s.loop, connect(first, s.info, s1.key, "s1")));

  const auto path = s.socket_path();
  const auto frame = ipc::encode_frame(crypto::Fernet::from_key(s1.key)->encrypt(wire::dumps(register_message("s1"))));
  auto stuck = run_task(s.loop, register_raw(path, frame));
  ASSERT_TRUE(s.turn_until([&] { return log.has("Registered client session: s1") && log.lines.str().find("Registered client session: s1") != log.lines.str().rfind("Registered client session: s1"); }));
  // The first connection closing leaves the newer one's entry alone.
  first->disconnect();
  ASSERT_TRUE(s.turn_until([&] { return log.has("Client disconnected"); }));
  EXPECT_FALSE(log.has("Unregistered client session: s1"));
  EXPECT_TRUE(s.server->has_client("s1"));

  // Queueing never waits for the peer; past the bound its link is closed, and only its link.
  json big = {{"type", "command"}, {"data", std::string(1 << 20, 'b')}};
  int queued = 0;
  while (queued < 64 && s.server->send_to_session("s1", big)) {
    ++queued;
    s.loop.restart();
    s.loop.poll();
  }
  EXPECT_LT(queued, 64);
  EXPECT_TRUE(log.has("is not reading")) << log.lines.str();
  ASSERT_TRUE(s.turn_until([&] { return !s.server->has_client("s1"); }));
  EXPECT_TRUE(log.has("Unregistered client session: s1"));

  // The server still serves: a new launch of the session registers.
  const auto again = s.launch("s1", ::getuid());
  auto next = ipc::make_unix_client(s.loop.get_executor(), "user_agent");
  EXPECT_TRUE(run_task(s.loop, connect(next, s.info, again.key, "s1")));
}

TEST(SecureIpc, EndpointsLeftByAKilledServerAreRemovedByTheNextStart) {
  tamber::testing::TempDir base;
  ::chmod(base.path().c_str(), 0755);
  // A killed server's leftovers: its directory and a socket nobody listens on; beside them a
  // directory with something else in it, which is not ours to remove.
  const auto stale = base / "tb_0b5e3f4e-7c1a-4d7e-9a57-3c1f3d1f9b2a";
  const auto other = base / "tb_kept";
  ::mkdir(stale.c_str(), 0700);
  ::mkdir(other.c_str(), 0700);
  tamber::testing::write_file(other + "/ipc.sock", "not a socket");
  {
    asio::io_context io;
    asio::local::stream_protocol::acceptor dead(io, asio::local::stream_protocol::endpoint(stale + "/ipc.sock"));
  }  // closed without unlinking, as a killed process leaves it
  ASSERT_TRUE(std::filesystem::exists(stale + "/ipc.sock"));
  ipc::UnixServerOptions options;
  options.base_directory = base.path();
  Server s(options);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other + "/ipc.sock"));
  EXPECT_TRUE(std::filesystem::exists(s.socket_path()));
}

// What an unregistered peer can make the service hold: one small frame, for a few seconds, a
// few connections per user. A registered peer's deep JSON is refused, not recursed into.
TEST(SecureIpc, UnregisteredPeersAreHeldSmallBriefAndFewAndDeepJsonIsRefused) {
  CapturedLog log;
  ipc::UnixServerOptions options;
  options.limits.registration_deadline = std::chrono::milliseconds(500);
  Server s(options);
  const auto path = s.socket_path();

  // A frame larger than a bootstrap request or a registration, before registering.
  auto outcome = run_task(s.loop, raw_exchange(path, {big_endian(ipc::MAX_UNREGISTERED_FRAME + 1) + "{}"}));
  EXPECT_TRUE(outcome.closed);
  EXPECT_TRUE(log.has("Message too large")) << log.lines.str();
  // A peer that says nothing is closed at the deadline.
  outcome = run_task(s.loop, raw_exchange(path, {}));
  EXPECT_TRUE(outcome.closed);
  EXPECT_TRUE(log.has("did not register in time")) << log.lines.str();

  // Past the cap on one user's connections, the rest are closed at once (and said once).
  std::vector<std::unique_ptr<Socket>> held;
  for (std::size_t i = 0; i < ipc::MAX_CONNECTIONS_PER_USER + 4; ++i) {
    held.push_back(std::make_unique<Socket>(s.loop));
    held.back()->connect(asio::local::stream_protocol::endpoint(path));
  }
  s.turn_until([&] { return log.has("Refusing IPC connections from uid"); });
  std::size_t open = 0;
  for (auto& socket : held) {
    socket->non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket->read_some(asio::buffer(&byte, 1), ec);
    if (ec == asio::error::would_block) ++open;
  }
  EXPECT_EQ(open, ipc::MAX_CONNECTIONS_PER_USER);
  const auto text = log.lines.str();
  EXPECT_EQ(text.find("Refusing IPC connections from uid"), text.rfind("Refusing IPC connections from uid"));
  held.clear();
  ASSERT_TRUE(s.turn_until([&] { return log.has("did not register in time") && s.server->client_ids().empty(); }));
  run_task(s.loop, pause(std::chrono::milliseconds(600)));  // the held ones reach their deadline and go

  // Deep JSON from a registered peer closes its own connection; the service serves on.
  const auto s1 = s.launch("s1", ::getuid());
  const auto k1 = *crypto::Fernet::from_key(s1.key);
  const auto register_s1 = ipc::encode_frame(k1.encrypt(wire::dumps(register_message("s1"))));
  const std::string deep = "{\"type\": \"hello\", \"data\": " + std::string(300000, '[') + std::string(300000, ']') + "}";
  outcome = run_task(s.loop, raw_exchange(path, {register_s1, ipc::encode_frame(k1.encrypt(deep))}));
  EXPECT_TRUE(outcome.closed);
  EXPECT_TRUE(s.received.empty());
  const auto again = s.launch("s1", ::getuid());
  auto client = ipc::make_unix_client(s.loop.get_executor(), "user_agent");
  EXPECT_TRUE(run_task(s.loop, connect(client, s.info, again.key, "s1")));
}

TEST(SecureIpc, ASecretShownByAnotherProcessThanTheLaunchedOneIsRefused) {
  CapturedLog log;
  Server s;
  const auto launched_elsewhere = s.launch("s1", ::getuid(), ::getpid() + 100000);
  EXPECT_FALSE(run_task(s.loop, fetch(s.info, launched_elsewhere.secret)));
  EXPECT_TRUE(log.has("shown by another process than the one launched with it")) << log.lines.str();
  // Shown before its launch has named the process, the answer waits for that.
  const auto early = s.launch("s2", ::getuid(), 0);
  asio::post(s.loop, [&] {
    asio::co_spawn(s.loop, [&]() -> awaitable<void> {
      co_await pause(std::chrono::milliseconds(200));
      s.server->bind_config(early.secret, ::getpid());
    }, asio::detached);
  });
  EXPECT_TRUE(run_task(s.loop, fetch(s.info, early.secret)));
}

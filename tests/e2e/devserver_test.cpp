// The development server's control API runs code as root on every connected agent: what a local
// user without the token, or a web page (DNS rebinding, a simple cross-site POST), can do to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/harness.hpp"
#include "support/http_client.hpp"
#include "platforms/process.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;
namespace http = tamber::http;

namespace {

http::Response raw(const Devserver& server, const std::string& method, const std::string& path, http::Headers headers,
                   const std::string& body = "") {
  http::Request req;
  req.method = method;
  req.url = server.base_url() + path;
  req.headers = std::move(headers);
  req.body = body;
  req.timeout = 10s;
  return http::request(req);
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

TEST(DevserverControl, OnlyTheTokenHolderOnALoopbackNameWithJsonGetsIn) {
  RegisteredAgent agent;
  agent.start();
  const std::string bearer = "Bearer " + agent.server.control_token();
  const std::string send = "/control/agents/" + agent.id + "/send";
  const std::string body = R"({"message": {"type": "call", "function": "run_bash_script", "args": ["id"], "call_id": "x"}})";
  struct Case {
    const char* what;
    std::string method, path;
    http::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no token", "GET", "/control/agents", {}, 401},
      {"wrong token", "GET", "/control/agents", {{"Authorization", "Bearer nope"}}, 401},
      {"token of the wrong length", "GET", "/control/agents", {{"Authorization", bearer + "x"}}, 401},
      {"no token, a POST that runs a script", "POST", send, {{"Content-Type", "application/json"}}, 401},
      {"a rebound name", "GET", "/control/agents", {{"Authorization", bearer}, {"Host", "attacker.example:8765"}}, 403},
      {"a rebound name on the same port", "POST", send,
       {{"Authorization", bearer}, {"Host", "evil.localhost.example"}, {"Content-Type", "application/json"}}, 403},
      {"text/plain, a page's simple POST", "POST", send, {{"Authorization", bearer}, {"Content-Type", "text/plain"}}, 415},
      {"no type at all", "POST", send, {{"Authorization", bearer}}, 415},
      {"loopback by address", "GET", "/control/agents", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, 200},
      {"loopback by name", "GET", "/control/agents", {{"Authorization", bearer}, {"Host", "LocalHost"}}, 200},
      {"loopback, IPv6", "GET", "/control/agents", {{"Authorization", bearer}, {"Host", "[::1]:8765"}}, 200},
  };
  for (const auto& c : cases) {
    auto res = raw(agent.server, c.method, c.path, c.headers, c.method == "POST" ? body : "");
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
  }
  // None of the refused posts ran anything; the agent answered no call.
  EXPECT_TRUE(agent.server.messages("result", 0, 0).empty());
  // The token holder gets in (the harness sends it).
  EXPECT_EQ(agent.call("get_file_info", {"/"})["success"], true);

  // Before authentication a request may not bring a large body.
  bool refused = true;  // the server may close the connection while the body is still being sent
  try {
    refused = raw(agent.server, "POST", "/api/agenttoken", {{"Content-Type", "application/json"}}, std::string(1u << 20, ' ')).status != 200;
  } catch (const http::Error&) {
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(agent.call("get_file_info", {"/"})["success"], true);
}

TEST(DevserverControl, ATokenIsMadeWhenNoneIsGivenAndFilesArePrivate) {
  TempDir dir;
  const std::string port_file = dir / "port", token_file = dir / "token", record = dir / "record.jsonl";
  // A link planted where the record goes is not followed.
  write_file(dir / "victim", "untouched");
  std::filesystem::create_symlink(dir / "victim", dir / "linked.jsonl");
  auto env = std::map<std::string, std::string>{{"TAMBERLINE_DEVSERVER_SECRET", "s"}, {"-TAMBERLINE_DEVSERVER_CONTROL_TOKEN", ""}};
  ChildProcess refused({DEVSERVER_BINARY, "--port", "0", "--control-token-file", dir / "refused.token", "--record", dir / "linked.jsonl"},
                       env, dir / "refused.log");
  EXPECT_NE(refused.wait(10s).value_or(0), 0) << refused.log();
  EXPECT_EQ(read_file(dir / "victim"), "untouched");

  ChildProcess server({DEVSERVER_BINARY, "--port", "0", "--port-file", port_file, "--control-token-file", token_file, "--record", record},
                      env, dir / "server.log");
  for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(port_file)) << server.log();
  std::string token = read_file(token_file);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(mode_of(token_file), 0600u);
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_NE(server.log().find(token), std::string::npos) << "the token is shown once";
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(read_file(port_file)));
  http::Request req;
  req.url = base + "/control/agents";
  req.timeout = 10s;
  EXPECT_EQ(http::request(req).status, 401);
  req.headers = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(http::request(req).status, 200);

  // provision writes the registration token for the owner's eyes only.
  auto penv = tamber::subprocess::current_environment();
  penv["TAMBERLINE_DEVSERVER_REGISTRATION_TOKENS"] = "t";
  auto done = tamber::subprocess::run({DEVSERVER_BINARY, "provision", "--out", dir / "conf", "--server", base}, {.env = penv});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(mode_of(dir / "conf/distribution.toml"), 0600u);
}

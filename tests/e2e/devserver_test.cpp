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

TEST(DevserverConsole, TheTokenBuysAScriptProofCookieAndNothingLeaksWithoutIt) {
  RegisteredAgent agent;
  agent.start();
  const std::string token = agent.server.control_token();
  auto get = [&](const std::string& path, http::Headers headers = {}) { return raw(agent.server, "GET", path, std::move(headers)); };

  // Without a login: the pages lead to the login, everything else answers nothing.
  EXPECT_EQ(get("/").header("Location"), "/console/");
  EXPECT_EQ(get("/console/").header("Location"), "/console/login");
  EXPECT_EQ(get("/console/index.html").header("Location"), "/console/login");
  for (const char* path : {"/console/app.js", "/console/api.js", "/console/node_modules/@xterm/xterm/lib/xterm.js"}) {
    const auto res = get(path);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_TRUE(res.body.empty()) << path;
  }
  const auto login_page = get("/console/login");
  EXPECT_EQ(login_page.status, 200);
  EXPECT_NE(login_page.body.find("name=\"token\""), std::string::npos);
  EXPECT_NE(login_page.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(get("/console/login", {{"Host", "attacker.example"}}).status, 403);

  // A wrong token buys nothing, in the form or in the address.
  const http::Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  for (const auto& res : {raw(agent.server, "POST", "/console/login", form, "token=nope"), get("/console/?token=nope"),
                          raw(agent.server, "POST", "/console/login", form, "token=" + token + "x")}) {
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.header("Location"), "/console/login?failed");
    EXPECT_EQ(res.header("Set-Cookie"), "");
  }

  // The token buys a cookie of the server's own making that scripts cannot read and other sites
  // do not send; the address loses the token.
  for (const auto& res : {raw(agent.server, "POST", "/console/login", form, "token=" + token), get("/console/?token=" + token)}) {
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.header("Location"), "/console/");
    const std::string set = res.header("Set-Cookie");
    EXPECT_TRUE(set.starts_with("tamberline_console=")) << set;
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
    EXPECT_EQ(set.find(token), std::string::npos) << "the cookie carries the control token";
  }
  const std::string set = raw(agent.server, "POST", "/console/login", form, "token=" + token).header("Set-Cookie");
  const std::string cookie = set.substr(0, set.find(';'));
  const http::Headers with_cookie = {{"Cookie", "theme=dark; " + cookie}};

  const auto index = get("/console/", with_cookie);
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("app.js"), std::string::npos);
  EXPECT_EQ(get("/console/app.js", with_cookie).header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/control/agents", with_cookie).status, 200);
  // The cookie opens the control API to the server's own pages only; JSON is still required.
  const std::string origin = agent.server.base_url();
  EXPECT_EQ(get("/control/agents", {{"Cookie", cookie}, {"Origin", origin}}).status, 200);
  EXPECT_EQ(get("/control/agents", {{"Cookie", cookie}, {"Origin", "http://attacker.example"}}).status, 403);
  const std::string send = "/control/agents/" + agent.id + "/send";
  const std::string body = R"({"message": {"type": "call", "function": "get_file_info", "args": ["/"], "call_id": "c"}, "wait": "call_id"})";
  EXPECT_EQ(raw(agent.server, "POST", send, {{"Cookie", cookie}, {"Content-Type", "text/plain"}}, body).status, 415);
  const auto called = raw(agent.server, "POST", send, {{"Cookie", cookie}, {"Content-Type", "application/json"}, {"Origin", origin}}, body);
  EXPECT_EQ(called.status, 200) << called.body;

  // Only the console's own plain files are served: no way out of its folder, nothing hidden.
  for (const char* path : {"/console/../server.cpp", "/console/%2e%2e/server.cpp", "/console/.gitignore",
                           "/console/node_modules/../../server.cpp", "/console/node_modules", "/console//etc/passwd",
                           "/console/a\\..\\..\\server.cpp", "/console/nothing-here.js"}) {
    const auto res = get(path, with_cookie);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body.find("#include"), std::string::npos) << path;
  }

  // After the logout the cookie opens nothing.
  const auto out = raw(agent.server, "POST", "/console/logout", with_cookie);
  EXPECT_EQ(out.header("Location"), "/console/login");
  EXPECT_EQ(get("/control/agents", with_cookie).status, 401);
  EXPECT_EQ(get("/console/app.js", with_cookie).status, 401);
}

// A console login that is forgotten (logged out, unused too long, pushed out by newer logins)
// ends the terminals opened through it: no root shell outlives the page that opened it.
TEST(DevserverConsole, ForgettingALoginEndsTheTerminalsItOpened) {
  DevserverOptions options;
  options.extra_args = {"--console-idle", "3"};
  RegisteredAgent agent(options);
  agent.start();
  const std::string origin = agent.server.base_url();
  const auto login = [&] {
    const auto res = raw(agent.server, "POST", "/console/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "token=" + agent.server.control_token());
    const std::string set = res.header("Set-Cookie");
    return set.substr(0, set.find(';'));
  };
  int calls = 0;
  const auto call = [&](const std::string& cookie, const std::string& function, const std::string& terminal) {
    const json body = {{"message", {{"type", "call"}, {"function", function}, {"args", {terminal}}, {"call_id", "t" + std::to_string(++calls)}}},
                       {"wait", "call_id"}};
    return raw(agent.server, "POST", "/control/agents/" + agent.id + "/send",
               {{"Cookie", cookie}, {"Content-Type", "application/json"}, {"Origin", origin}}, body.dump());
  };
  const auto agents = [&](const std::string& cookie) { return raw(agent.server, "GET", "/control/agents", {{"Cookie", cookie}}).status; };
  const auto terminals = [&] { return open_ptys(agent.agent->pid()); };

  // Log out: another site's page may not; the console's own page ends the login and its shell.
  const std::string first = login();
  ASSERT_EQ(call(first, "create_terminal_session", "one").status, 200);
  ASSERT_TRUE(eventually([&] { return terminals() == 1; }, 5s));
  EXPECT_EQ(raw(agent.server, "POST", "/console/logout", {{"Cookie", first}, {"Origin", "http://attacker.example"}}).status, 403);
  EXPECT_EQ(raw(agent.server, "POST", "/console/logout", {{"Cookie", first}, {"Origin", "null"}}).status, 403);
  EXPECT_EQ(agents(first), 200);
  EXPECT_EQ(raw(agent.server, "POST", "/console/logout", {{"Cookie", first}, {"Origin", origin}}).header("Location"), "/console/login");
  EXPECT_EQ(agents(first), 401);
  EXPECT_TRUE(eventually([&] { return terminals() == 0; }, 5s)) << terminals();

  // A terminal the page ended itself is struck off; one it left open ends when the login
  // has gone unused for the idle limit.
  const std::string second = login();
  ASSERT_EQ(call(second, "create_terminal_session", "two").status, 200);
  ASSERT_EQ(call(second, "create_terminal_session", "three").status, 200);
  ASSERT_EQ(call(second, "terminate_terminal_session", "two").status, 200);
  ASSERT_TRUE(eventually([&] { return terminals() == 1; }, 5s));
  EXPECT_TRUE(eventually([&] { return terminals() == 0; }, 10s)) << terminals();
  EXPECT_EQ(agents(second), 401);

  // More logins than the server keeps: the least recently used goes, with its terminal.
  const std::string third = login();
  ASSERT_EQ(call(third, "create_terminal_session", "four").status, 200);
  ASSERT_TRUE(eventually([&] { return terminals() == 1; }, 5s));
  std::vector<std::string> newer;
  for (int i = 0; i < 32; ++i) newer.push_back(login());
  EXPECT_EQ(agents(third), 401);
  EXPECT_EQ(agents(newer.back()), 200);
  EXPECT_TRUE(eventually([&] { return terminals() == 0; }, 5s)) << terminals();
}

// The pages the agent's tray opens are there, showing their query as text only.
TEST(DevserverPages, TheTrayPagesShowTheirQueryAsText) {
  TempDir dir;
  Devserver server(dir);
  const auto chat = raw(server, "GET", "/agent-chat?session=%3Cscript%3Ealert(1)%3C%2Fscript%3E&agent=a%26b", {});
  EXPECT_EQ(chat.status, 200);
  EXPECT_EQ(chat.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(chat.header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_NE(chat.body.find("<h1>Support chat</h1>"), std::string::npos) << chat.body;
  EXPECT_NE(chat.body.find("<th>session</th><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos) << chat.body;
  EXPECT_NE(chat.body.find("<th>agent</th><td>a&amp;b</td>"), std::string::npos) << chat.body;
  EXPECT_NE(raw(server, "GET", "/app", {}).body.find("<h1>Dashboard</h1>"), std::string::npos);
  EXPECT_NE(raw(server, "GET", "/clientportal", {}).body.find("<h1>Client portal</h1>"), std::string::npos);
  EXPECT_EQ(raw(server, "GET", "/app/../control/agents", {}).status, 404);
}

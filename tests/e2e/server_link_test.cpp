// The real agent against the real development server over real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support/harness.hpp"
#include "support/jwt.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

struct ServerLink : ::testing::Test {
  TempDir dir;
  std::string conf = dir / "conf";
  std::unique_ptr<Devserver> server;
  std::unique_ptr<ChildProcess> agent;

  void start(DevserverOptions options = {}) {
    server = std::make_unique<Devserver>(dir, std::move(options));
    server->provision(conf);
  }
  void run_agent(std::vector<std::string> args = {"--cli", "--debug"}, std::map<std::string, std::string> env = {}) {
    agent = start_agent(conf, dir / "agent.log", std::move(args), std::move(env));
  }
  // Waits for the n-th register message and answers the agent id.
  std::string wait_registered(std::size_t n = 1, double timeout = 30) {
    auto regs = server->messages("register", n, timeout);
    EXPECT_GE(regs.size(), n) << (agent ? agent->log() : "");
    return regs.empty() ? "" : regs.back()["agent_id"].get<std::string>();
  }
  void TearDown() override {
    if (agent && agent->running()) {
      agent->signal(SIGTERM);
      agent->wait(5s);
    }
    if (HasFailure() && agent) std::cerr << "---- agent log ----\n" << agent->log() << "\n";
  }
};

}  // namespace

TEST_F(ServerLink, RegistersStoresTokenAndSendsRegisterMessage) {
  start();
  run_agent();
  const std::string id = wait_registered();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(std::filesystem::exists(conf + "/distribution.toml"));
  struct stat st{};
  ASSERT_EQ(::stat((conf + "/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string config = read_file(conf + "/config.toml");
  for (auto key : {"jwt", "registration_url", "connection_url"}) EXPECT_NE(config.find(key), std::string::npos) << key;

  const json entry = server->messages("register", 1)[0];
  const json& reg = entry["message"];
  std::vector<std::string> keys;
  for (auto it = reg.begin(); it != reg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "functions", "capabilities", "name", "os_type", "os_family", "os_arch",
                                            "agent_version", "update_pkg_type"}));
  std::vector<std::string> caps;
  for (auto it = reg["capabilities"].begin(); it != reg["capabilities"].end(); ++it) caps.push_back(it.key());
  EXPECT_EQ(caps, (std::vector<std::string>{"terminal", "file_management", "remote_control", "applications_management",
                                            "process_management", "session_management", "system_assets", "patch_management"}));
  EXPECT_EQ(reg["capabilities"]["remote_control"], true);
  EXPECT_EQ(reg["os_type"], "Linux");
  EXPECT_EQ(reg["agent_version"], "0.0.0.0");
  EXPECT_TRUE(reg["functions"]["list_directory"]["params"] == json::array({"path"}));
  // The byte form: ", " and ": " separators, ASCII only.
  const std::string raw = entry["raw"];
  EXPECT_TRUE(raw.starts_with(R"({"type": "register", "functions": {)")) << raw.substr(0, 80);
  for (unsigned char c : raw) ASSERT_LT(c, 0x80);
  EXPECT_TRUE(agent->wait_for_log("Registration confirmed by the server."));
}

TEST_F(ServerLink, NoUpdatesSendsEmptyPackageType) {
  start();
  run_agent({"--cli", "--no-updates"});
  wait_registered();
  EXPECT_EQ(server->messages("register", 1)[0]["message"]["update_pkg_type"], "");
}

TEST_F(ServerLink, DroppedMessagesLeaveTheConnectionUp) {
  start();
  run_agent();
  const std::string id = wait_registered();
  const std::string path = "/control/agents/" + id + "/send";
  server->control("POST", path, json{{"raw", "{not json"}});
  server->control("POST", path, json{{"raw", "[1, 2, 3]"}});
  server->send(id, json{{"type", "ack"}, {"echo", {{"type", "call"}}}});
  server->send(id, json{{"type", "no_such_type"}});
  ASSERT_TRUE(agent->wait_for_log("WARNING:communication.connection:Invalid JSON message received"));
  ASSERT_TRUE(agent->wait_for_log("DEBUG:communication.connection:Skipping message with type: None"));
  ASSERT_TRUE(agent->wait_for_log("DEBUG:communication.connection:Skipping message with type: ack"));
  ASSERT_TRUE(agent->wait_for_log("WARNING:communication.connection:Unsupported command type: no_such_type"));
  auto reply = server->send(id, json{{"type", "call"}, {"function", "get_file_info"}, {"args", {"/"}}, {"call_id", "c1"}}, "call_id");
  EXPECT_EQ(reply["reply"]["result"]["success"], true) << reply;
  EXPECT_EQ(server->messages("register").size(), 1u);
}

TEST_F(ServerLink, Handshake403EndsTheAgentWithStatusZero) {
  start();
  server->control("POST", "/control/behaviour", json{{"ws_status", 403}});
  run_agent();
  auto status = agent->wait(30s);
  ASSERT_TRUE(status.has_value()) << agent->log();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent->log().find("Connection rejected with status 403 Forbidden. Aborting."), std::string::npos);
}

TEST_F(ServerLink, Handshake500IsRetried) {
  start();
  server->control("POST", "/control/behaviour", json{{"ws_status", 500}});
  run_agent();
  ASSERT_TRUE(agent->wait_for_log("Invalid status code 500. Retrying..."));
  server->control("POST", "/control/behaviour", json{{"ws_status", 0}});
  EXPECT_FALSE(wait_registered(1, 30).empty());
}

TEST_F(ServerLink, ReconnectsAfterServerRestart) {
  start();
  run_agent();
  wait_registered();
  server->stop();
  ASSERT_TRUE(agent->wait_for_log("Connection failed:", 30s));
  server->start();  // same port, same secret; a new process with an empty record
  EXPECT_FALSE(wait_registered(1, 40).empty());
}

TEST_F(ServerLink, TakeOverCloseWaitsTenSeconds) {
  start();
  run_agent();
  const std::string id = wait_registered();
  const auto closed_at = std::chrono::steady_clock::now();
  server->control("POST", "/control/agents/" + id + "/close", json{{"code", 4000}, {"reason", "Another connection has taken over"}});
  ASSERT_TRUE(agent->wait_for_log("DUPLICATE AGENT DETECTED!"));
  wait_registered(2, 40);
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 10s);
}

TEST_F(ServerLink, UnregisterMessageDeletesConfigAndStops) {
  start();
  run_agent();
  const std::string id = wait_registered();
  server->send(id, json{{"type", "unregister"}});
  auto status = agent->wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(std::filesystem::exists(conf + "/config.toml"));
  EXPECT_EQ(server->control("GET", "/control/agents")[0]["unregistered"], true);
}

TEST_F(ServerLink, OneShotUnregisterKeepsConfigOnServerError) {
  start();
  run_agent();
  wait_registered();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(10s), 0);
  server->control("POST", "/control/behaviour", json{{"unregister_status", 404}});
  auto failing = start_agent(conf, dir / "unregister1.log", {"--unregister"});
  EXPECT_EQ(failing->wait(30s), 1);
  EXPECT_NE(failing->log().find("Manual unregister failed:"), std::string::npos) << failing->log();
  EXPECT_TRUE(std::filesystem::exists(conf + "/config.toml"));
  server->control("POST", "/control/behaviour", json{{"unregister_status", 200}});
  auto ok = start_agent(conf, dir / "unregister2.log", {"--unregister"});
  EXPECT_EQ(ok->wait(30s), 0) << ok->log();
  EXPECT_FALSE(std::filesystem::exists(conf + "/config.toml"));
}

TEST_F(ServerLink, WithoutConfigurationEndsWithStatusTwo) {
  std::filesystem::create_directories(conf);
  run_agent();
  EXPECT_EQ(agent->wait(30s), 2);
  EXPECT_NE(agent->log().find("ERROR:service:Fatal error: Agent could not be registered."), std::string::npos) << agent->log();
}

TEST_F(ServerLink, SigtermDuringFirstRegistrationRetryEndsPromptly) {
  start();
  server->control("POST", "/control/behaviour", json{{"token_answer_object", true}});
  run_agent();
  ASSERT_TRUE(agent->wait_for_log("Token exchange failed:"));
  EXPECT_NE(agent->log().find("Retrying in 15 seconds..."), std::string::npos);
  const auto t0 = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  auto status = agent->wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(ServerLink, SecureWebSocketWithTestCa) {
  const TestCa ca = make_test_ca(dir.path());
  start(DevserverOptions{.extra_args = {"--cert", ca.server_cert, "--key", ca.server_key}});
  // This process trusts the test CA the same way the agent does (before its first TLS use).
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  run_agent({"--cli", "--debug"}, {{"SSL_CERT_FILE", ca.ca_cert}});
  EXPECT_FALSE(wait_registered().empty());
  EXPECT_NE(agent->log().find("Connecting to wss://127.0.0.1:"), std::string::npos);
}

TEST_F(ServerLink, UntrustedCertificateIsRefused) {
  const TestCa ca = make_test_ca(dir.path());
  start(DevserverOptions{.extra_args = {"--cert", ca.server_cert, "--key", ca.server_key}});
  run_agent();  // the test CA is not in the trust store
  EXPECT_TRUE(agent->wait_for_log("Token exchange failed:"));
  EXPECT_TRUE(std::filesystem::exists(conf + "/distribution.toml"));
}

TEST_F(ServerLink, CoreMetricsAreAnsweredWithMetadataAndEverySnapshotKey) {
  start();
  run_agent();
  const std::string id = wait_registered();
  server->send(id, json{{"type", "get_core_metrics"}});
  auto replies = server->messages("set_core_metrics", 1, 20);
  ASSERT_EQ(replies.size(), 1u);
  const json& m = replies[0]["message"];
  EXPECT_EQ(m["metadata"]["os_type"], "Linux");
  std::vector<std::string> keys;
  for (auto it = m["result"].begin(); it != m["result"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_avg", "mem_avg", "mem_total", "mem_free", "mem_used", "disk_free", "disk_used",
                                            "disk_total", "cpu_count", "uptime", "net_stats", "disk_stats",
                                            "logical_cpu_count", "load_avg", "process_count"}));
  EXPECT_GT(m["result"]["mem_total"].get<double>(), 0.0);
  EXPECT_GT(m["result"]["process_count"].get<int>(), 0);
  // The sampler's first round (one primed second) has run by now or soon: mem_avg turns positive.
  bool sampled = false;
  for (int i = 0; i < 40 && !sampled; ++i) {
    server->send(id, json{{"type", "get_core_metrics"}, {"n", i}});
    auto all = server->messages("set_core_metrics", static_cast<std::size_t>(i + 2), 10);
    sampled = all.back()["message"]["result"]["mem_avg"].get<double>() > 0.0;
    if (!sampled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(sampled);
}

TEST_F(ServerLink, ARefreshedTokenIsUsedOnTheNextConnection) {
  start();
  run_agent();
  const std::string id = wait_registered();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(10s), 0);
  // A token more than a day old (still valid): the agent connects with it and refreshes it in
  // the background.
  const auto now = tamber::jwt::now_seconds();
  const std::string old_token = tamber::jwt::sign_hs256(
      json{{"sub", id}, {"iat", now - 2 * 86400}, {"nbf", now - 2 * 86400}, {"exp", now + 3600}}, Devserver::SECRET);
  const auto stored = stored_agent_token(conf);
  ASSERT_TRUE(stored);
  std::string config = read_file(conf + "/config.toml");
  config.replace(config.find(*stored), stored->size(), old_token);
  write_file(conf + "/config.toml", config);
  run_agent();
  wait_registered(2);
  for (int i = 0; i < 200 && read_file(conf + "/config.toml").find(old_token) != std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(read_file(conf + "/config.toml").find(old_token), std::string::npos) << "the token was not refreshed";
  // From now on the server takes only tokens issued today; a forced close makes the agent
  // connect again, and that handshake must carry the new token.
  server->control("POST", "/control/behaviour", json{{"ws_min_iat", now - 3600}});
  server->control("POST", "/control/agents/" + id + "/close", json{{"code", 1012}, {"reason", "restart"}});
  wait_registered(3);
  EXPECT_TRUE(agent->running());
}

TEST_F(ServerLink, TellsTheServiceManagerItIsUpAndFeedsTheWatchdogFromItsLoop) {
  start();
  const std::string socket_path = dir / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto next = [&] {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  run_agent({"--cli"}, {{"NOTIFY_SOCKET", socket_path}, {"WATCHDOG_USEC", "200000"}});
  EXPECT_EQ(next(), "READY=1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(next(), "WATCHDOG=1") << i;
  wait_registered();
  agent->signal(SIGTERM);
  bool stopping = false;
  for (std::string m = next(); !m.empty() && !stopping; m = next()) stopping = m == "STOPPING=1";
  EXPECT_TRUE(stopping);
  EXPECT_EQ(agent->wait(10s), 0);
  ::close(fd);
}

TEST_F(ServerLink, AServerThatStopsAnsweringPingsIsDroppedAndJoinedAgain) {
  start();
  run_agent();
  wait_registered();
  // A frozen server answers no ping: the agent drops the link after its pong limit, and joins
  // again once the server runs.
  server->process().signal(SIGSTOP);
  EXPECT_TRUE(agent->wait_for_log("keepalive ping timeout", 30s)) << agent->log();
  server->process().signal(SIGCONT);
  wait_registered(2, 60);
}

TEST_F(ServerLink, AServerThatRefusesCompressionIsServedAllTheSame) {
  start(DevserverOptions{.extra_args = {"--no-deflate"}});
  run_agent();
  const std::string id = wait_registered();
  auto reply = server->send(id, json{{"type", "call"}, {"function", "run_bash_script"}, {"args", {"head -c 300000 /dev/zero | tr '\\0' z"}},
                                     {"call_id", "nd"}}, "call_id", 60);
  EXPECT_GT(reply["chunks"].get<int>(), 1);
  EXPECT_EQ(reply["chunks_match_result"], true);
  EXPECT_EQ(reply["reply"]["result"]["stdout"].get<std::string>(), std::string(300000, 'z'));
}

// Peers the agent reads JSON from (a Docker daemon, a Kubernetes API server, a web page it
// relays) may be hostile, or a man in the middle on a plain connection: JSON nested a million
// deep or an object of 200,000 keys must neither crash the agent (which runs as root) nor
// hold it up.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

TEST(HostilePeers, DeepOrWideJsonNeitherCrashesNorStallsTheAgent) {
  RegisteredAgent agent;
  agent.start({"--cli", "--debug"});
  const pid_t pid = agent.agent->pid();
  const std::string token = "kubeconfig-canary-91ce";
  add_log_canary(token);
  for (const std::string mode : {"deep", "keys"}) {
    SCOPED_TRACE(mode);
    const std::string port_file = agent.dir / ("hostile." + mode);
    ChildProcess peer({"/usr/bin/python3", std::string(TESTS_SOURCE_DIR) + "/e2e/fixtures/hostile_json.py", port_file, mode}, {},
                      agent.dir / ("hostile." + mode + ".log"));
    for (int i = 0; i < 400 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(port_file)) << peer.log();
    const std::string address = "127.0.0.1:" + read_file(port_file);

    auto exchange = [&](json message, const std::string& reply_type) {
      const std::size_t before = agent.server.messages(reply_type, 0, 0).size();
      agent.server.send(agent.id, message);
      auto replies = agent.server.messages(reply_type, before + 1, 60);
      const std::string log = agent.agent->log();
      EXPECT_GT(replies.size(), before) << "no " << reply_type << " in time; the agent's log ends:\n"
                                        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
      return replies.size() > before ? replies[before]["message"] : json();
    };
    const json docker = exchange({{"type", "docker_discover"}, {"docker_host", "tcp://" + address}}, "set_docker_discover_result");
    EXPECT_TRUE(docker.is_object()) << docker;
    const std::string kubeconfig = "apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n    server: http://" +
                                   address + "\ncontexts:\n- name: c\n  context:\n    cluster: k\n    user: u\nusers:\n- name: u\n  user:\n    token: " +
                                   token + "\n";
    const json k8s = exchange({{"type", "k8s_discover"}, {"kubeconfig_content", kubeconfig}}, "set_k8s_discover_result");
    EXPECT_TRUE(k8s.is_object()) << k8s;
    auto relayed = agent.server.send(agent.id, {{"type", "net_http_req"}, {"url", "http://" + address + "/page"}, {"call_id", "r-" + mode}},
                                     "call_id", 60);
    EXPECT_EQ(relayed["reply"]["result"]["status_code"], 200) << relayed.dump().substr(0, 300);

    // Still the same process, and free: a quick call is answered at once.
    EXPECT_TRUE(agent.agent->running());
    EXPECT_EQ(agent.agent->pid(), pid);
    auto quick = agent.server.send(agent.id, {{"type", "call"}, {"function", "get_file_info"}, {"args", {"/"}}, {"call_id", "q-" + mode}},
                                   "call_id", 2);
    EXPECT_EQ(quick["reply"]["result"]["success"], true) << quick;
  }
}

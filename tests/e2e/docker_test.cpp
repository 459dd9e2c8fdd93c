// Docker discovery, inspect, container and host commands, and the command catalogue, against
// a real dockerd of the test's own, through the development server and the real agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/docker_daemon.hpp"
#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

// One daemon for the whole suite (starting one takes seconds), with a TCP listener that wants
// client certificates of the test CA.
struct Docker : ::testing::Test {
  static inline TempDir* files = nullptr;
  static inline TestCa* ca = nullptr;
  static inline DockerDaemon* daemon = nullptr;
  static inline std::string skip_reason;
  static inline std::string client_cert, client_key;

  static void SetUpTestSuite() {
    skip_reason = DockerDaemon::unavailable();
    if (!skip_reason.empty()) return;
    files = new TempDir();
    ca = new TestCa(make_test_ca(files->path()));
    client_key = *files / "client.key";
    client_cert = *files / "client.pem";
    for (std::vector<std::string> step :
         {std::vector<std::string>{"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", client_key, "-out",
                                   *files / "client.csr", "-subj", "/CN=agent"},
          {"openssl", "x509", "-req", "-in", *files / "client.csr", "-CA", ca->ca_cert, "-CAkey", *files / "ca.key",
           "-CAcreateserial", "-out", client_cert, "-days", "2"}})
      if (tamber::subprocess::run(step, {.timeout = 60s}).exit_code != 0) throw std::runtime_error("client certificate");
    try {
      daemon = new DockerDaemon(*files, ca);
    } catch (const std::exception& e) {
      skip_reason = std::string("dockerd cannot run here: ") + e.what();
    }
  }
  static void TearDownTestSuite() {
    delete daemon;
    delete ca;
    delete files;
  }

  RegisteredAgent agent;
  int serial = 0;

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    agent.start({"--cli"}, {}, wrapper());
  }
  virtual std::vector<std::string> wrapper() { return {}; }

  json tls_config() const { return {{"client_cert", client_cert}, {"client_key", client_key}, {"ca_cert", ca->ca_cert}}; }

  // Sends a message and waits for the next reply of that type.
  json exchange(json message, const std::string& reply_type) {
    const std::size_t before = agent.server.messages(reply_type, 0, 0).size();
    agent.server.send(agent.id, message);
    auto replies = agent.server.messages(reply_type, before + 1, 120);
    if (replies.size() <= before) throw std::runtime_error("no " + reply_type + ": " + agent.agent->log());
    return replies[before]["message"];
  }

  json command(json fields) {
    fields["type"] = "execute_resource_command";
    fields["connector_type"] = "docker";
    if (!fields.contains("docker_host")) fields["docker_host"] = daemon->host();
    return exchange(fields, "set_resource_command_result");
  }

  std::string run_container(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"run", "-d", "--network", "none"};
    argv.insert(argv.end(), args.begin(), args.end());
    return daemon->docker(argv);
  }
};

const json* find_by(const json& list, const char* key, const std::string& value) {
  for (const auto& item : list)
    if (item.value(key, json()) == value) return &item;
  return nullptr;
}

}  // namespace

TEST_F(Docker, DiscoversContainersImagesVolumesNetworks) {
  daemon->docker({"volume", "create", "tl-data"});
  const std::string running =
      run_container({"--name", "tl-running", "--label", "team=core", "-v", "tl-data:/data", DockerDaemon::IMAGE, "sleep", "3600"});
  const std::string paused = run_container({"--name", "tl-paused", DockerDaemon::IMAGE, "sleep", "3600"});
  daemon->docker({"pause", paused});
  const std::string exited = run_container({"--name", "tl-exited", DockerDaemon::IMAGE, "true"});
  daemon->docker({"wait", exited});

  const json reply = exchange({{"type", "docker_discover"}, {"docker_host", daemon->host()}}, "set_docker_discover_result");
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  const json& inventory = reply["result"];
  EXPECT_EQ(inventory["daemon_info"]["api_version"], "1.41");
  const json& resources = inventory["resources"];
  std::vector<std::string> kinds;
  for (const auto& [k, v] : resources.items()) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"containers", "images", "volumes", "networks", "services"}));

  const json* r = find_by(resources["containers"], "container_id", running);
  ASSERT_TRUE(r) << resources["containers"].dump();
  EXPECT_EQ((*r)["name"], "tl-running");
  EXPECT_EQ((*r)["image"], DockerDaemon::IMAGE);
  EXPECT_EQ((*r)["status"], "running");
  EXPECT_EQ((*r)["command"], "sleep 3600");
  EXPECT_EQ((*r)["labels"], (json{{"team", "core"}}));
  EXPECT_EQ((*r)["mounts"][0]["type"], "volume");
  EXPECT_EQ((*r)["mounts"][0]["destination"], "/data");
  EXPECT_FALSE((*r)["mounts"][0].contains("name"));
  ASSERT_TRUE((*r)["stats"].is_object());
  EXPECT_GT((*r)["stats"]["pids"].get<int>(), 0);
  EXPECT_GT((*r)["stats"]["memory_usage"].get<long long>(), 0);
  EXPECT_EQ((*r)["size_rw"], nullptr);
  EXPECT_EQ((*find_by(resources["containers"], "container_id", paused))["status"], "paused");
  const json* e = find_by(resources["containers"], "container_id", exited);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["status"], "exited");
  EXPECT_EQ((*e)["stats"], nullptr);

  const json* image = find_by(resources["images"], "repository", "tl-busybox");
  ASSERT_TRUE(image) << resources["images"].dump();
  EXPECT_EQ((*image)["tag"], "1");
  EXPECT_EQ((*image)["repo_tags"], json::array({"tl-busybox:1"}));
  ASSERT_TRUE(find_by(resources["volumes"], "name", "tl-data"));
  const json* none = find_by(resources["networks"], "name", "none");
  ASSERT_TRUE(none);
  EXPECT_EQ(resources["services"], json::array());  // not a Swarm node

  const std::string from = "container-" + running;
  auto has = [&](const std::string& to, const char* type) {
    return std::any_of(inventory["dependencies"].begin(), inventory["dependencies"].end(),
                       [&](const json& d) { return d["from_uid"] == from && d["to_uid"] == to && d["dependency_type"] == type; });
  };
  EXPECT_TRUE(has("image-" + (*image)["image_id"].get<std::string>(), "uses_image"));
  EXPECT_TRUE(has("volume-tl-data", "mounts_volume"));
  EXPECT_TRUE(has("network-" + (*none)["network_id"].get<std::string>(), "uses_network"));
  const std::string stamp = inventory["discovery_timestamp"];
  EXPECT_EQ(stamp.find('+'), std::string::npos);
  EXPECT_EQ(stamp[10], 'T');

  // docker_inspect, with the uid form of the id.
  const json inspect = exchange({{"type", "docker_inspect"}, {"container_id", from}, {"docker_host", daemon->host()}},
                                "docker_inspect_result");
  EXPECT_EQ(inspect["error"], nullptr);
  EXPECT_EQ(inspect["result"]["success"], true);
  EXPECT_EQ(inspect["result"]["container_data"]["name"], "tl-running");
  EXPECT_FALSE(inspect["result"]["container_data"].contains("mounts"));
  EXPECT_FALSE(inspect["result"]["timestamp"].get<std::string>().empty());
  const json unknown = exchange({{"type", "docker_inspect"}, {"container_id", "nope"}, {"docker_host", daemon->host()}},
                                "docker_inspect_result");
  EXPECT_EQ(unknown, (json{{"type", "docker_inspect_result"},
                           {"result", {{"success", false}, {"error", "Container nope not found"}}},
                           {"error", nullptr}}));
  const json no_id = exchange({{"type", "docker_inspect"}}, "docker_inspect_result");
  EXPECT_EQ(no_id["error"], "container_id is required for Docker inspect");
  for (const auto& id : {running, paused, exited}) daemon->docker({"rm", "-f", id});
  daemon->docker({"volume", "rm", "tl-data"});
}

TEST_F(Docker, ContainerCommandsAndTheirFollowUpLists) {
  const std::string id = run_container({"--name", "tl-cmd", DockerDaemon::IMAGE, "sh", "-c",
                                        "for i in $(seq 1 150); do echo line $i; done; sleep 1; echo oops >&2; sleep 3600"});
  // Until the last line is written (its own client sees it too).
  for (int i = 0; i < 200; ++i) {
    auto seen = tamber::subprocess::run({"/usr/bin/docker", "-H", daemon->host(), "logs", id}, {.timeout = 30s});
    if (seen.err.find("oops") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["command_id"]);
    return out;
  };

  const json logs = command({{"resource_type", "container"}, {"resource_id", "tl-cmd"}, {"command_id", "docker_container_logs"}});
  ASSERT_EQ(logs["result"]["status"], "success") << logs.dump();
  const std::string text = logs["result"]["logs"];
  const auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 100);  // the last 100, standard error included, each with its timestamp
  EXPECT_NE(text.find("Z line 150\n"), std::string::npos);
  EXPECT_NE(text.find("Z oops\n"), std::string::npos);
  EXPECT_EQ(text.find("line 50\n"), std::string::npos);
  const json plain = command({{"resource_type", "container"}, {"resource_id", id}, {"command_id", "logs"}, {"tail", 2}, {"timestamps", false}});
  EXPECT_EQ(plain["result"]["logs"], "line 150\noops\n");  // both streams, in order
  EXPECT_EQ(plain["command_id"], "logs");  // echoed as received

  const json paused = command({{"resource_type", "container"}, {"resource_id", id}, {"command_id", "docker_container_pause"}});
  EXPECT_EQ(paused["result"], (json{{"status", "paused"}, {"message", "Container paused successfully"}}));
  EXPECT_EQ(ids(paused["updated_commands"]),
            (std::vector<std::string>{"docker_container_unpause", "docker_container_stop", "docker_container_restart"}));
  command({{"resource_type", "container"}, {"resource_id", id}, {"command_id", "unpause"}});

  const json stopped = command({{"resource_type", "container"}, {"resource_id", id}, {"command_id", "docker_container_stop"}, {"timeout", 1}});
  EXPECT_EQ(stopped["result"], (json{{"status", "stopped"}, {"message", "Container stopped successfully"}}));
  EXPECT_EQ(ids(stopped["updated_commands"]), (std::vector<std::string>{"docker_container_start", "docker_container_remove"}));
  EXPECT_EQ(stopped["updated_commands"][1]["destructive"], true);
  EXPECT_EQ(daemon->docker({"inspect", "-f", "{{.State.Status}}", id}), "exited");

  // Options are read strictly: a wrong type is an error, never a default.
  const json bad = command({{"resource_type", "container"}, {"resource_id", id}, {"command_id", "restart"}, {"timeout", "soon"}});
  EXPECT_EQ(bad["result"]["status"], "error");
  EXPECT_NE(bad["result"]["message"].get<std::string>().find("timeout"), std::string::npos);
  EXPECT_EQ(daemon->docker({"inspect", "-f", "{{.State.Status}}", id}), "exited");

  const json removed = command({{"resource_type", "container"}, {"resource_id", id}, {"command_id", "docker_container_remove"}});
  EXPECT_EQ(removed["result"]["status"], "removed");
  EXPECT_FALSE(removed.contains("updated_commands"));  // the container is gone: an empty list is left out

  // Gone, or never a container name: not found, nothing reaches another URL.
  for (const std::string& ref : {id, std::string("../../images/json"), std::string("tl cmd")}) {
    const json missing = command({{"resource_type", "container"}, {"resource_id", ref}, {"command_id", "start"}});
    EXPECT_EQ(missing["result"], (json{{"status", "error"}, {"message", "Container " + ref + " not found"}})) << ref;
  }
  const json unknown = command({{"resource_type", "container"}, {"resource_id", "x"}, {"command_id", "docker_container_explode"}});
  EXPECT_EQ(unknown["result"]["message"], "Container x not found");

  // Host commands.
  daemon->docker({"wait", run_container({DockerDaemon::IMAGE, "true"})});
  const json pruned = command({{"resource_type", "host"}, {"command_id", "docker_host_prune_containers"}});
  EXPECT_EQ(pruned["resource_id"], "host");
  EXPECT_EQ(pruned["result"]["status"], "success");
  EXPECT_EQ(pruned["result"]["containers_removed"], 1);
  EXPECT_EQ(pruned["result"]["message"], "Pruned 1 stopped containers");
  EXPECT_EQ(ids(pruned["updated_commands"]), (std::vector<std::string>{"docker_host_prune_containers", "docker_host_prune_images",
                                                                        "docker_host_restart_daemon"}));
  const json again = command({{"resource_type", "host"}, {"command_id", "prune_containers"}});
  EXPECT_EQ(again["result"]["message"], "Pruned 0 stopped containers");
  EXPECT_EQ(again["result"]["space_reclaimed_bytes"], 0);
  const json odd = command({{"resource_type", "host"}, {"command_id", "docker_host_defrag"}});
  EXPECT_EQ(odd["result"], (json{{"status", "error"}, {"message", "Unknown host command: defrag"}}));
}

TEST_F(Docker, ConnectionSettings) {
  // Mutual TLS over TCP.
  const json over_tls = exchange({{"type", "docker_discover"}, {"docker_host", daemon->tls_host()}, {"tls_config", tls_config()}},
                                 "set_docker_discover_result");
  ASSERT_FALSE(over_tls.contains("error")) << over_tls.dump();
  EXPECT_TRUE(find_by(over_tls["result"]["resources"]["images"], "repository", "tl-busybox"));

  // Without a client certificate the daemon refuses; the error names no file contents.
  json no_cert = tls_config();
  no_cert["client_cert"] = ca->ca_cert;  // a certificate that does not match the key
  const json refused = exchange({{"type", "docker_discover"}, {"docker_host", daemon->tls_host()}, {"tls_config", no_cert}},
                                "set_docker_discover_result");
  EXPECT_EQ(refused["result"], json::object());
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_EQ(refused["error"].get<std::string>().find("BEGIN"), std::string::npos);

  json incomplete = tls_config();
  incomplete.erase("client_key");
  const json rejected = exchange({{"type", "docker_discover"}, {"docker_host", daemon->tls_host()}, {"tls_config", incomplete}},
                                 "set_docker_discover_result");
  EXPECT_EQ(rejected, (json{{"type", "set_docker_discover_result"},
                            {"result", json::object()},
                            {"error", "Incomplete TLS configuration: client_cert, client_key, and ca_cert are required"}}));

  // A named daemon that does not answer is an error, never another daemon's inventory.
  const json unreachable = exchange({{"type", "docker_discover"}, {"docker_host", "tcp://127.0.0.1:1"}}, "set_docker_discover_result");
  EXPECT_EQ(unreachable["result"], json::object());
  EXPECT_NE(unreachable["error"].get<std::string>().find("127.0.0.1:1"), std::string::npos);
  const json command_there = command({{"resource_type", "host"}, {"command_id", "prune_images"}, {"docker_host", "unix:///nonexistent.sock"}});
  EXPECT_EQ(command_there["result"]["status"], "error");
}

TEST_F(Docker, CommandCatalogue) {
  const std::string id = run_container({DockerDaemon::IMAGE, "true"});
  daemon->docker({"wait", id});
  auto catalogue = [&](json fields) {
    fields["type"] = "get_resource_commands";
    return exchange(fields, "set_resource_commands_result");
  };
  const json exited = catalogue({{"connector_type", "docker"}, {"resource_id", id}, {"docker_host", daemon->host()}});
  ASSERT_EQ(exited["commands"].size(), 2u) << exited.dump();
  EXPECT_EQ(exited["commands"][0]["command_id"], "docker_container_start");
  EXPECT_EQ(exited["resource_id"], id);
  EXPECT_EQ(exited["connector_type"], "docker");
  const json gone = catalogue({{"connector_type", "docker"}, {"resource_id", "no-such"}, {"docker_host", daemon->host()}});
  EXPECT_EQ(gone["commands"], json::array());
  EXPECT_FALSE(gone.contains("error"));
  const json host = catalogue({{"connector_type", "docker"}, {"resource_id", "h"}, {"resource_type", "host"}, {"docker_host", "tcp://127.0.0.1:1"}});
  EXPECT_EQ(host["commands"].size(), 3u);  // whatever the daemon's state
  EXPECT_EQ(host["commands"][2]["requires_elevated"], true);

  const json agent_cmds = catalogue({{"connector_type", "agent"}, {"resource_id", "a"}, {"resource_type", "agent"}});
  ASSERT_EQ(agent_cmds["commands"].size(), 6u);
  EXPECT_EQ(agent_cmds["commands"][0]["command_id"], "agent_update");
  EXPECT_EQ(std::count_if(agent_cmds["commands"].begin(), agent_cmds["commands"].end(), [](const json& c) { return c.contains("destructive"); }), 3);
  EXPECT_EQ(catalogue({{"connector_type", "agent"}, {"resource_id", "a"}}),
            (json{{"type", "set_resource_commands_result"}, {"commands", json::array()}, {"resource_id", "a"}, {"connector_type", "agent"}}));
  EXPECT_EQ(catalogue({{"connector_type", "kubernetes"}, {"resource_id", "pod-1"}, {"resource_type", "pod"}})["commands"][1]["command_id"],
            "k8s_logs");
  EXPECT_EQ(catalogue({{"connector_type", "agent"}}),
            (json{{"type", "set_resource_commands_result"}, {"commands", json::array()}, {"error", "resource_id is required"},
                  {"connector_type", "agent"}}));
  EXPECT_EQ(catalogue({{"connector_type", "ftp"}, {"resource_id", "x"}})["error"], "Unsupported connector_type: ftp");

  // The simple command channel and its fixed capabilities.
  const json kill = exchange({{"type", "execute_command"}, {"command", "kill_process"}}, "command_response");
  EXPECT_EQ(kill, (json{{"type", "command_response"}, {"command", "kill_process"}, {"result", {{"status", "error"}, {"message", "PID is required"}}}}));
  const json caps = exchange({{"type", "get_capabilities"}}, "capabilities_response");
  EXPECT_EQ(caps["capabilities"]["remote_control"], false);
  EXPECT_EQ(caps["capabilities"].size(), 6u);
  daemon->docker({"rm", "-f", id});
}

namespace {

// The agent sees a recording systemctl first on its PATH (in a mount namespace of its own).
struct DockerDaemonRestart : Docker {
  std::string bin = agent.dir / "bin", calls = agent.dir / "calls";
  bool isolated = false;  // the recording systemctl is in place
  std::vector<std::string> wrapper() override {
    if (::geteuid() != 0) return {};
    std::filesystem::create_directories(bin);
    write_file(bin + "/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + calls + "\n");
    std::filesystem::permissions(bin + "/systemctl", std::filesystem::perms::owner_all);
    auto prefix = with_bind_mounts({{bin, "/usr/local/sbin"}});
    isolated = !prefix.empty();
    return prefix;
  }
};

}  // namespace

TEST_F(DockerDaemonRestart, IsAnsweredFirstAndRunsTwoSecondsLater) {
  // Without the private mount namespace the agent would find this machine's own systemctl.
  if (!isolated) GTEST_SKIP() << "no private mount namespace here: the host's Docker would be restarted";
  const auto asked = std::chrono::steady_clock::now();
  const json reply = command({{"resource_type", "host"}, {"command_id", "docker_host_restart_daemon"}});
  EXPECT_EQ(reply["result"], (json{{"status", "success"}, {"message", "Docker daemon restart initiated and service will restart shortly"}}));
  EXPECT_FALSE(std::filesystem::exists(calls));
  // The shell creates the file before it writes the line: wait for the whole line.
  const auto recorded = [&] { return std::filesystem::exists(calls) && read_file(calls).ends_with('\n'); };
  for (int i = 0; i < 100 && !recorded(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_TRUE(recorded()) << agent.agent->log();
  EXPECT_EQ(read_file(calls), "systemctl restart docker\n");  // as root: no sudo
}

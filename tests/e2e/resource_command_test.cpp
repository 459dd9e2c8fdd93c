// execute_resource_command through the development server and the real agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/harness.hpp"
#include "support/text.hpp"
#include "platforms/process.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;
namespace fs = std::filesystem;

namespace {

json command_message(const std::string& command, json params, const std::string& request_id) {
  json m = {{"type", "execute_resource_command"}, {"connector_type", "agent"}, {"resource_id", "agent-1"},
            {"command_id", command}, {"parameters", std::move(params)}};
  if (!request_id.empty()) m["request_id"] = request_id;
  return m;
}

struct ResourceCommands : ::testing::Test {
  RegisteredAgent agent;
  int serial = 0;

  void start(std::vector<std::string> wrapper = {}) { agent.start({"--cli", "--debug"}, {}, std::move(wrapper)); }

  // The whole reply message.
  json reply(const std::string& command, json params = json::object(), double timeout = 60) {
    const std::string rid = "r" + std::to_string(++serial);
    auto r = agent.server.send(agent.id, command_message(command, std::move(params), rid), "request_id", timeout);
    return r.value("reply", json());
  }
  json result(const std::string& command, json params = json::object(), double timeout = 60) {
    return reply(command, std::move(params), timeout)["result"];
  }
  std::size_t log_count(const std::string& text) {
    const std::string log = agent.agent->log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

std::string run(const std::vector<std::string>& argv) { return tamber::subprocess::run(argv).out; }

}  // namespace

TEST_F(ResourceCommands, RepliesCarryIdsChecksAndUnknownCommands) {
  start();
  auto unknown = reply("agent_service_start");
  EXPECT_EQ(unknown, (json{{"type", "set_resource_command_result"}, {"resource_id", "agent-1"},
                           {"command_id", "agent_service_start"}, {"connector_type", "agent"},
                           {"result", {{"status", "error"}, {"message", "Unknown agent command: agent_service_start"}}},
                           {"request_id", "r1"}}));

  // Failed checks: empty ids and the check's message as error, the request id still echoed.
  json no_resource = command_message("get_running_processes", json::object(), "chk-1");
  no_resource.erase("resource_id");
  auto r = agent.server.send(agent.id, no_resource, "request_id", 30)["reply"];
  EXPECT_EQ(r, (json{{"type", "set_resource_command_result"}, {"resource_id", ""}, {"command_id", ""}, {"connector_type", "agent"},
                     {"result", json::object()}, {"error", "resource_id is required for agent commands"}, {"request_id", "chk-1"}}));
  json no_command = command_message("", json::object(), "chk-2");
  EXPECT_EQ(agent.server.send(agent.id, no_command, "request_id", 30)["reply"]["error"], "command_id is required for agent commands");

  // Without a request id the reply has none; other connectors are not answered at all.
  agent.server.send(agent.id, command_message("chat_with_session", {{"session_id", "7"}}, ""));
  agent.server.send(agent.id, json{{"type", "execute_resource_command"}, {"connector_type", "kubernetes"}, {"resource_id", "x"},
                                   {"command_id", "k8s_logs"}});
  auto replies = agent.server.messages("set_resource_command_result", 4, 30);
  ASSERT_EQ(replies.size(), 4u);
  const json chat = replies[3]["message"];
  EXPECT_FALSE(chat.contains("request_id"));
  EXPECT_EQ(chat["result"], (json{{"status", "success"}, {"message", "Chat opened for session 7"},
                                  {"chat_url", "/chat?session=7"}, {"action", "open_url"}}));
  // A connector or resource type that is not text is handled as any other unknown value: a
  // warning for the connector, nothing for a Docker resource type; never an exception.
  agent.server.send(agent.id, json{{"type", "execute_resource_command"}, {"connector_type", 5}, {"resource_id", "x"},
                                   {"command_id", "c"}});
  agent.server.send(agent.id, json{{"type", "execute_resource_command"}, {"connector_type", "docker"}, {"resource_type", {1}},
                                   {"resource_id", "x"}, {"command_id", "c"}});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(agent.server.messages("set_resource_command_result").size(), 4u);
  EXPECT_EQ(log_count("Unsupported connector_type command"), 2u);
  EXPECT_EQ(agent.agent->log().find("type_error"), std::string::npos) << agent.agent->log();

  // get_user_sessions is answered (there is no user session service in this mode).
  agent.server.send(agent.id, json{{"type", "get_user_sessions"}, {"request_id", "us"}});
  auto sessions = agent.server.messages("user_sessions", 1, 10);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["message"], (json{{"type", "user_sessions"}, {"request_id", "us"}, {"success", false},
                                           {"error", "User session service not available"}, {"sessions", json::array()}}));
}

TEST_F(ResourceCommands, InstalledApplicationsMatchDpkgAndRunOnceForABurst) {
  if (!tamber::subprocess::which("dpkg")) GTEST_SKIP() << "needs dpkg";
  SystemPackagesLock packages;
  start();
  // Ten identical requests at once: one listing, ten identical answers.
  for (int i = 0; i < 10; ++i)
    agent.server.send(agent.id, command_message("get_installed_applications", json::object(), "burst-" + std::to_string(i)));
  auto replies = agent.server.messages("set_resource_command_result", 10, 60);
  ASSERT_EQ(replies.size(), 10u);
  const json first = replies[0]["message"]["result"];
  for (const auto& r : replies) EXPECT_EQ(r["message"]["result"], first);
  EXPECT_EQ(log_count("Cache miss for get_installed_applications"), 1u);

  ASSERT_EQ(first["status"], "success");
  std::map<std::string, json> by_name;
  for (const auto& app : first["applications"]) by_name[app["name"]] = app;
  EXPECT_EQ(first["count"], by_name.size());
  std::istringstream listed(run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}|${binary:Package}|${Version}|${binary:Summary}\n"}));
  std::size_t installed = 0;
  for (std::string line; std::getline(listed, line);) {
    if (!line.starts_with("ii")) continue;
    ++installed;
    std::vector<std::string> f;
    std::stringstream parts(line);
    for (std::string p; std::getline(parts, p, '|');) f.push_back(p);
    ASSERT_TRUE(by_name.contains(f[1])) << f[1];
    EXPECT_EQ(by_name[f[1]]["version"], f[2]);
    if (f[1] == "dpkg") EXPECT_EQ(by_name[f[1]]["description"], f[3]);
  }
  EXPECT_EQ(installed, by_name.size());

  // Served from the cache until forced.
  EXPECT_EQ(result("get_installed_applications"), first);
  EXPECT_EQ(log_count("Cache miss for get_installed_applications"), 1u);
  EXPECT_EQ(result("get_installed_applications", {{"force_refresh", true}})["count"], first["count"]);
  EXPECT_EQ(log_count("Force refresh requested for get_installed_applications"), 1u);
}

TEST_F(ResourceCommands, UninstallTakesOnlyPlainInstalledNames) {
  if (::geteuid() != 0 || !tamber::subprocess::which("apt-get")) GTEST_SKIP() << "needs root and apt";
  SystemPackagesLock packages;
  // A small package of our own, installed with the real dpkg.
  TempDir build;
  const std::string pkg = "tamberline-test-fixture";
  fs::create_directories(build / "root/DEBIAN");
  fs::create_directories(build / "root/usr/share/tamberline-test-fixture");
  write_file(build / "root/DEBIAN/control", "Package: " + pkg + "\nVersion: 1.0\nArchitecture: all\n"
                                            "Maintainer: Tests <tests@tamberline.invalid>\nDescription: fixture for uninstall tests\n");
  write_file(build / "root/usr/share/tamberline-test-fixture/marker", "x");
  ASSERT_EQ(tamber::subprocess::run({"dpkg-deb", "--build", "--root-owner-group", build / "root", build / "fixture.deb"}).exit_code, 0);
  ASSERT_EQ(tamber::subprocess::run({"dpkg", "-i", build / "fixture.deb"}).exit_code, 0);
  start();

  const std::string refused[] = {"-y", "--purge", "tamberline-test-*", "a b", "^task", "?installed", "foo/bar", "~nname"};
  for (const auto& name : refused)
    EXPECT_EQ(result("uninstall_application", {{"application", name}}),
              (json{{"status", "error"}, {"message", "Invalid package name: \"" + name + "\""}}))
        << name;
  // apt-get would read this as a pattern and remove the fixture: only exact installed names pass.
  EXPECT_EQ(result("uninstall_application", {{"application", "tamberline.test.fixture"}}),
            (json{{"status", "error"}, {"message", "Package \"tamberline.test.fixture\" is not installed"}}));
  EXPECT_EQ(result("uninstall_application", {{"application", ""}}),
            (json{{"status", "error"}, {"message", "Application name is required"}}));
  EXPECT_TRUE(fs::exists("/usr/share/tamberline-test-fixture/marker"));

  EXPECT_EQ(result("uninstall_application", {{"application", pkg}}, 120),
            (json{{"status", "success"}, {"message", "Successfully removed \"" + pkg + "\""}}));
  EXPECT_FALSE(fs::exists("/usr/share/tamberline-test-fixture/marker"));
  tamber::subprocess::run({"dpkg", "--purge", pkg});
}

TEST_F(ResourceCommands, ProcessesAndKill) {
  start();
  ChildProcess sleeper({"/bin/sleep", "300"}, {}, agent.dir / "sleep.log");
  ChildProcess stubborn({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.2; done"}, {}, agent.dir / "stubborn.log");
  std::this_thread::sleep_for(200ms);

  auto all = result("get_running_processes", {{"show_all", true}});
  ASSERT_EQ(all["status"], "success");
  json mine;
  for (const auto& p : all["processes"])
    if (p["pid"] == sleeper.pid()) mine = p;
  ASSERT_TRUE(mine.is_object()) << "sleep not listed";
  EXPECT_EQ(mine["name"], "sleep");
  EXPECT_EQ(mine["cmdline"], "/bin/sleep 300");
  EXPECT_EQ(mine["status"], "sleeping");
  EXPECT_EQ(mine["num_threads"], 1);
  EXPECT_EQ(mine["cpu_percent"], 0.0);
  EXPECT_EQ(mine["username"], run({"id", "-un"}).substr(0, run({"id", "-un"}).size() - 1));
  EXPECT_GT(mine["memory_mb"].get<double>(), 0.0);
  const json stats = all["system_stats"];
  for (const char* key : {"cpu_percent", "memory_percent", "memory_total", "memory_used", "memory_available", "uptime"})
    EXPECT_TRUE(stats.contains(key)) << key;
  // The default view hides what used no CPU in the sampling window.
  const json busy_only = result("get_running_processes");
  for (const auto& p : busy_only["processes"]) EXPECT_NE(p["pid"], sleeper.pid());

  EXPECT_EQ(result("kill_process", {{"pid", sleeper.pid()}}),
            (json{{"status", "success"}, {"message", "Process " + std::to_string(sleeper.pid()) + " terminated"}}));
  EXPECT_EQ(result("kill_process", {{"pid", stubborn.pid()}}),
            (json{{"status", "success"}, {"message", "Process " + std::to_string(stubborn.pid()) + " force killed"}}));
  EXPECT_TRUE(stubborn.wait(5s).has_value());

  const json required = {{"status", "error"}, {"message", "Process ID is required"}};
  EXPECT_EQ(result("kill_process"), required);
  EXPECT_EQ(result("kill_process", {{"pid", 0}}), required);
  for (long long pid : {1LL, -1LL, static_cast<long long>(agent.agent->pid())}) {
    auto r = result("kill_process", {{"pid", pid}});
    EXPECT_EQ(r["status"], "error") << pid;
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("Refusing to kill process")) << r.dump();
  }
  EXPECT_EQ(result("kill_process", {{"pid", 999999999}}), (json{{"status", "error"}, {"message", "Process 999999999 not found"}}));
  EXPECT_EQ(result("kill_process", {{"pid", "twelve"}})["status"], "error");
  EXPECT_TRUE(agent.agent->running());
}

// Power and maintenance against recording stand-ins, in mount and PID namespaces of the agent's
// own, so that nothing here can restart or power off the machine.
TEST_F(ResourceCommands, PowerAndMaintenanceRunTheirChains) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  // The stand-ins live outside /tmp: the clean-up sweeps /tmp, and the agent sees an empty
  // one (holding only its own test directory) in its namespace.
  fs::create_directories("/var/lib/tamberline-tests");
  std::string base = "/var/lib/tamberline-tests/fx-XXXXXX";
  ASSERT_TRUE(::mkdtemp(base.data()));
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove_fixture{base};
  auto fx = [&](const std::string& name) { return base + "/" + name; };
  const std::string bin = fx("sbin"), calls = fx("calls");
  fs::create_directories(bin);
  auto tool = [&](const std::string& name, int status) {
    write_file(bin + "/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> " + calls + "\nexit " + std::to_string(status) + "\n");
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  };
  tool("systemctl", 1);  // no systemd: every systemctl verb fails
  for (const char* name : {"reboot", "poweroff", "pm-suspend", "systemd-resolve", "apt-get", "journalctl"}) tool(name, 0);
  // Aged and fresh files in stand-ins for /var/tmp and /var/log.
  const std::string vartmp = fx("vartmp"), varlog = fx("varlog"), tmp = fx("tmp");
  fs::create_directories(vartmp);
  fs::create_directories(varlog);
  const std::string own_dir = tmp + "/" + fs::path(agent.dir.path()).filename().string();
  fs::create_directories(own_dir);
  for (const auto& [path, age] : std::vector<std::pair<std::string, const char*>>{
           {vartmp + "/old", "10 days ago"}, {vartmp + "/new", "1 day ago"}, {varlog + "/old.log", "40 days ago"},
           {varlog + "/new.log", "2 days ago"}, {varlog + "/old.gz", "40 days ago"}, {varlog + "/old.txt", "40 days ago"},
           {tmp + "/old", "8 days ago"}}) {
    write_file(path, "x");
    tamber::subprocess::run({"touch", "-a", "-m", "-d", age, path});
  }
  // A build tree under one of the replaced folders (a checkout in /tmp) would vanish from the
  // agent's view: it runs a copy kept with the stand-ins then.
  for (const char* replaced : {"/tmp/", "/var/tmp/", "/var/log/"}) {
    if (agent.binary.rfind(replaced, 0) != 0) continue;
    fs::copy_file(agent.binary, fx("tamberline-agent"));
    agent.binary = fx("tamberline-agent");
  }
  auto wrapper = with_bind_mounts(
      {{bin, "/usr/local/sbin"}, {vartmp, "/var/tmp"}, {varlog, "/var/log"}, {agent.dir.path(), own_dir}, {tmp, "/tmp"}}, true);
  if (wrapper.empty()) GTEST_SKIP() << "no namespaces here";
  start(wrapper);

  auto calls_now = [&] { return fs::exists(calls) ? read_file(calls) : std::string(); };
  // Each power action is acknowledged first and run 3 s later, through its chain: systemctl
  // fails here, so the next program of the chain runs, and the chain stops at the first that
  // succeeds.
  struct Power {
    const char* command;
    const char* message;
    const char* last;   // the call that ends the chain
    const char* chain;  // every call, in order
  };
  for (const Power& p : {Power{"agent_restart_system", "System restart initiated on linux - system will reboot shortly", "reboot ",
                               "systemctl reboot\nreboot \n"},
                         Power{"agent_poweroff_system", "System poweroff initiated on linux - system will shut down shortly",
                               "poweroff ", "systemctl poweroff\npoweroff \n"},
                         Power{"agent_suspend_system", "System suspend initiated on linux - system will enter sleep mode shortly",
                               "pm-suspend ", "systemctl suspend\nsystemctl suspend\npm-suspend \n"}}) {
    SCOPED_TRACE(p.command);
    EXPECT_EQ(result(p.command), (json{{"status", "success"}, {"message", p.message}}));
    EXPECT_EQ(calls_now(), "");
    ASSERT_TRUE(eventually([&] { return calls_now().find(p.last) != std::string::npos; }));
    std::this_thread::sleep_for(300ms);  // nothing further runs after the chain's end
    EXPECT_EQ(calls_now(), p.chain);
    fs::remove(calls);
  }

  EXPECT_EQ(result("agent_clear_dns")["status"], "success");
  ASSERT_TRUE(eventually([&] { return log_count("Background DNS cache clear completed successfully") == 1; }));
  EXPECT_NE(calls_now().find("systemd-resolve --flush-caches"), std::string::npos);

  EXPECT_EQ(result("agent_cleanup_temp")["message"], "Temporary files cleanup initiated on linux - operation running in background");
  ASSERT_TRUE(eventually([&] { return log_count("Background temporary files cleanup") == 1; }, 60s)) << agent.agent->log();
  EXPECT_FALSE(fs::exists(vartmp + "/old"));
  EXPECT_TRUE(fs::exists(vartmp + "/new"));
  EXPECT_FALSE(fs::exists(varlog + "/old.log"));
  EXPECT_FALSE(fs::exists(varlog + "/old.gz"));
  EXPECT_TRUE(fs::exists(varlog + "/new.log"));
  EXPECT_TRUE(fs::exists(varlog + "/old.txt"));
  EXPECT_FALSE(fs::exists(tmp + "/old"));
  EXPECT_NE(calls_now().find("apt-get clean"), std::string::npos);
  EXPECT_NE(calls_now().find("journalctl --vacuum-time=2d"), std::string::npos);
}

TEST_F(ResourceCommands, AgentRestartExecsInPlaceWithoutOldDescriptors) {
  start();
  ASSERT_EQ(agent.call("create_terminal_session", {"before-restart"}), (json{{"success", true}}));
  auto count_ptys = [&] { return open_ptys(agent.agent->pid()); };
  EXPECT_EQ(count_ptys(), 1u);
  EXPECT_EQ(result("agent_restart")["message"], "Agent restart initiated - connection will be lost momentarily");
  // The same process registers again, holding nothing of its previous run.
  auto regs = agent.server.messages("register", 2, 30);
  ASSERT_EQ(regs.size(), 2u) << agent.agent->log();
  EXPECT_TRUE(agent.agent->running());
  EXPECT_EQ(count_ptys(), 0u);
  EXPECT_EQ(agent.call("get_terminal_output", {"before-restart"}),
            (json{{"success", false}, {"error", "Terminal session not found"}}));
}

TEST_F(ResourceCommands, AgentUpdateAsksTheServerThroughAFreshRegistration) {
  // The agent does not update itself here: it sends a new register message (the server's
  // trigger for its update check) and says what it runs.
  start();
  const json first = agent.server.messages("register", 1, 10, agent.id).at(0)["message"];
  const json r = result("agent_update");
  const std::string version = first["agent_version"];
  EXPECT_EQ(r, (json{{"status", "success"},
                     {"message", "Update check initiated (current version: " + version +
                                     "). If a newer version is available, the update will begin automatically."},
                     {"current_version", version}, {"os_type", tamber::text::lower(first["os_type"].get<std::string>())},
                     {"os_arch", tamber::text::lower(first["os_arch"].get<std::string>())}, {"pkg_type", first["update_pkg_type"]}}));
  const json registers = agent.server.messages("register", 2, 10, agent.id);
  ASSERT_EQ(registers.size(), 2u) << "no registration was sent for the update check";
  const json& again = registers[1]["message"];
  EXPECT_EQ(again["functions"], first["functions"]);
  EXPECT_EQ(again["agent_version"], version);
  EXPECT_EQ(log_count("[agent_command] Registration sent for update check"), 1u);
}

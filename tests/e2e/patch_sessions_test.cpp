// Patch management against a real local apt repository, and user sessions against a recording
// loginctl, through the development server and the real agent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <sstream>

#include "support/harness.hpp"
#include "platforms/process.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;
namespace fs = std::filesystem;

namespace {

struct AgentCommands {
  RegisteredAgent agent;
  int serial = 0;
  json result(const std::string& command, json params = json::object(), double timeout = 120) {
    json m = {{"type", "execute_resource_command"}, {"connector_type", "agent"}, {"resource_id", "agent-1"},
              {"command_id", command}, {"parameters", std::move(params)}, {"request_id", "p" + std::to_string(++serial)}};
    return agent.server.send(agent.id, m, "request_id", timeout)["reply"]["result"];
  }
};

void build_package(const std::string& dir, const std::string& name, const std::string& version, const std::string& out) {
  const std::string root = dir + "/" + version;
  fs::create_directories(root + "/DEBIAN");
  fs::create_directories(root + "/usr/share/" + name);
  write_file(root + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: all\nMaintainer: Tests <tests@tamberline.invalid>\nDescription: patch fixture\n");
  write_file(root + "/usr/share/" + name + "/version", version + "\n");
  ASSERT_EQ(tamber::subprocess::run({"dpkg-deb", "--build", "--root-owner-group", root, out}).exit_code, 0);
}

std::string installed_version(const std::string& name) {
  auto done = tamber::subprocess::run({"dpkg-query", "-W", "-f=${Version}", name});
  return done.exit_code == 0 ? done.out : "";
}

}  // namespace

TEST(PatchManagement, LocalRepositoryCheckAndInstall) {
  if (::geteuid() != 0 || !tamber::subprocess::which("apt") || !tamber::subprocess::which("dpkg-scanpackages"))
    GTEST_SKIP() << "needs root, apt and dpkg-scanpackages";
  SystemPackagesLock packages;
  const std::string pkg = "tamberline-patch-fixture";
  TempDir work;
  fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const std::string repo = work / "repo";
  fs::create_directories(repo);
  build_package(work / "build", pkg, "1.0", work / "old.deb");
  build_package(work / "build", pkg, "2.0", repo + "/" + pkg + "_2.0_all.deb");
  ASSERT_EQ(tamber::subprocess::run({"sh", "-c", "cd '" + repo + "' && dpkg-scanpackages . /dev/null > Packages"}).exit_code, 0);
  ASSERT_EQ(tamber::subprocess::run({"dpkg", "-i", work / "old.deb"}).exit_code, 0);
  const std::string list = "/etc/apt/sources.list.d/tamberline-patch-test.list";
  write_file(list, "deb [trusted=yes] file:" + repo + " ./\n");
  struct Cleanup {
    std::string list, pkg, repo;
    ~Cleanup() {
      fs::remove(list);
      tamber::subprocess::run({"dpkg", "--purge", pkg});
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/var/lib/apt/lists", ec))
        if (e.path().filename().string().find(fs::path(repo).parent_path().filename().string()) != std::string::npos)
          fs::remove(e.path(), ec);
    }
  } cleanup{list, pkg, repo};

  AgentCommands c;
  c.agent.start();
  // Ids that no check offered never reach apt.
  EXPECT_EQ(c.result("install_updates", {{"update_ids", {pkg}}})["status"], "error");

  auto check = c.result("check_available_updates", json::object(), 300);
  ASSERT_EQ(check["status"], "success") << check.dump();
  EXPECT_EQ(check["package_manager"], "apt");
  json mine;
  for (const auto& u : check["updates"])
    if (u["id"] == pkg) mine = u;
  ASSERT_TRUE(mine.is_object()) << check.dump();
  EXPECT_EQ(mine["version"], "2.0");
  EXPECT_EQ(mine["type"], "Update");
  EXPECT_EQ(check["count"], check["updates"].size());

  EXPECT_EQ(c.result("install_updates", {{"update_ids", {"tamberline-not-offered"}}}),
            (json{{"status", "error"},
                  {"message", "Update \"tamberline-not-offered\" is not among the available updates of the latest check"}}));
  EXPECT_EQ(c.result("install_updates"), (json{{"status", "error"}, {"message", "No update IDs specified"}}));
  EXPECT_EQ(installed_version(pkg), "1.0");
  EXPECT_EQ(c.result("install_updates", {{"update_ids", {pkg}}}, 600),
            (json{{"status", "success"}, {"message", "Updates installed successfully"}}));
  EXPECT_EQ(installed_version(pkg), "2.0");

  auto history = c.result("get_update_history", {{"days", -5}});
  EXPECT_EQ(history["status"], "success");
  EXPECT_TRUE(history["history"].is_array());
  auto reboot = c.result("get_pending_reboot_status");
  EXPECT_EQ(reboot["status"], "success");
  EXPECT_TRUE(reboot["reboot_required"].is_boolean());
}

TEST(UserSessions, ListingFallbackAndLogoffWithARecordingLoginctl) {
  TempDir fx;
  const std::string bin = fx / "bin", calls = fx / "calls", no_platform = fx / "no-platform", refuse = fx / "refuse";
  fs::create_directories(bin);
  write_file(bin + "/loginctl",
             "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n"
             "case \"$*\" in\n"
             "  'list-sessions --no-legend') printf '%s\\n' '5 1000 alice seat0 tty2' '8 1001 bob pts/0' '9 120 gdm seat0 tty1' ;;\n"
             "  'show-session 5') [ -e '" + no_platform + "' ] && exit 1; printf 'Type=x11\\nState=active\\nDisplay=:0\\n' ;;\n"
             "  'show-session 8') [ -e '" + no_platform + "' ] && exit 1; printf 'Type=tty\\nState=active\\n' ;;\n"
             "  'show-session 9') exit 1 ;;\n"
             "  'show-session 5 -p Type,State,Display') printf 'Type=x11\\nState=active\\nDisplay=:0\\n' ;;\n"
             "  'show-session 8 -p Type,State,Display') printf 'Type=tty\\nState=active\\n' ;;\n"
             "  'show-session 9 -p Type,State,Display') printf 'Type=x11\\nState=active\\n' ;;\n"
             "  terminate-session*) [ -e '" + refuse + "' ] && exit 1; exit 0 ;;\n"
             "  *) exit 1 ;;\n"
             "esac\n");
  fs::permissions(bin + "/loginctl", fs::perms::owner_all);
  AgentCommands c;
  c.agent.start({"--cli"}, {{"PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}});

  auto listed = c.result("get_user_sessions");
  ASSERT_EQ(listed["status"], "success") << listed.dump();
  ASSERT_EQ(listed["count"], 2);
  const json alice = listed["sessions"][0];
  EXPECT_EQ(alice["session_id"], "5");
  EXPECT_EQ(alice["session_name"], "Session 5 (X11)");
  EXPECT_EQ(alice["state"], "active");
  EXPECT_EQ(alice["login_time"], "active");
  EXPECT_EQ(alice["display"], ":0");
  EXPECT_EQ(alice["is_console"], true);
  EXPECT_EQ(alice["has_tray"], false);
  EXPECT_EQ(alice["user_agent_running"], false);
  EXPECT_EQ(alice["user_agent_process_id"], nullptr);
  EXPECT_EQ(alice["webrtc_ready"], false);
  EXPECT_EQ(listed["sessions"][1]["is_remote"], true);
  EXPECT_EQ(c.result("get_webrtc_sessions")["sessions"], listed["sessions"]);

  // No session from the platform: loginctl is asked directly, graphical sessions of real
  // users only (gdm's uid is below 1000).
  write_file(no_platform, "");
  auto fallback = c.result("get_user_sessions");
  ASSERT_EQ(fallback["count"], 1) << fallback.dump();
  EXPECT_EQ(fallback["sessions"][0]["type"], "gui");
  EXPECT_EQ(fallback["sessions"][0]["login_time"], "");
  EXPECT_EQ(fallback["sessions"][0]["username"], "alice");

  EXPECT_EQ(c.result("logoff_session", {{"session_id", "5"}}), (json{{"status", "success"}, {"message", "Session 5 terminated"}}));
  EXPECT_NE(read_file(calls).find("terminate-session -- 5\n"), std::string::npos);
  write_file(refuse, "");
  EXPECT_EQ(c.result("logoff_session", {{"session_id", "tamberline-no-such-tty"}}),
            (json{{"status", "error"}, {"message", "Failed to terminate session"}}));
  EXPECT_EQ(c.result("logoff_session", {{"session_id", "-9"}}),
            (json{{"status", "error"}, {"message", "Invalid session id: \"-9\""}}));
  EXPECT_EQ(c.result("logoff_session"), (json{{"status", "error"}, {"message", "Session ID is required"}}));
}

TEST(Inventory, EverySectionOnThisMachine) {
  // A process that burns a core: the first inventory after the start ranks it by its use over
  // the processor sample, not by a figure of 0 for every process.
  const pid_t busy = ::fork();
  ASSERT_GE(busy, 0);
  if (busy == 0)
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{busy};
  AgentCommands c;
  c.agent.start();
  auto r = c.result("get_system_assets");
  ASSERT_EQ(r["status"], "success") << r.dump();
  std::vector<std::string> sections;
  for (auto it = r["assets"].begin(); it != r["assets"].end(); ++it) sections.push_back(it.key());
  EXPECT_EQ(sections, (std::vector<std::string>{"system_info", "hardware", "storage", "network", "software", "security", "performance"}));
  const json& a = r["assets"];
  char host[256] = {};
  ::gethostname(host, sizeof host);
  EXPECT_EQ(a["system_info"]["hostname"], host);
  EXPECT_EQ(a["system_info"]["system"], "Linux");
  EXPECT_EQ(a["system_info"]["architecture"], json::array({"64bit", "ELF"}));
  EXPECT_EQ(a["hardware"]["cpu"]["logical_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(a["hardware"]["memory"]["total_gb"].get<double>(), 0.0);
  // Tools that are missing leave their keys out; a missing firewall tool is an error of that
  // check alone.
  EXPECT_EQ(a["hardware"].contains("gpus"), tamber::subprocess::which("lspci").has_value());
  if (!tamber::subprocess::which("ufw")) {
    EXPECT_EQ(a["security"]["firewall"]["status"], "unknown");
    EXPECT_TRUE(a["security"]["firewall"]["error"].is_string());
  }
  EXPECT_EQ(a["security"]["is_admin"], ::geteuid() == 0);
  bool loopback = false;
  for (const auto& i : a["network"]["interfaces"])
    for (const auto& addr : i["addresses"])
      if (addr["family"] == "2" && addr["address"] == "127.0.0.1") loopback = addr["netmask"] == "255.0.0.0";
  EXPECT_TRUE(loopback);
  // This machine's own distribution, as its os-release names it.
  std::string id;
  std::istringstream release(read_file("/etc/os-release"));
  for (std::string line; std::getline(release, line);)
    if (line.rfind("ID=", 0) == 0) id = line.substr(3);
  if (id.size() >= 2 && id.front() == '"') id = id.substr(1, id.size() - 2);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a["software"]["distribution"]["ID"], id);
  EXPECT_EQ(a["performance"]["cpu_per_core"].size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_LE(a["performance"]["top_cpu_processes"].size(), 5u);
  json busy_record;
  for (const auto& p : a["performance"]["top_cpu_processes"])
    if (p["pid"] == busy) busy_record = p;
  ASSERT_FALSE(busy_record.is_null()) << a["performance"]["top_cpu_processes"].dump();
  EXPECT_GT(busy_record["cpu_percent"].get<double>(), 50.0);
  EXPECT_EQ(a["performance"]["load_average"].size(), 3u);
  for (const auto& d : a["storage"]["disks"]) EXPECT_GT(d["total_gb"].get<double>(), 0.0);
  // Served from the cache for a minute.
  EXPECT_EQ(c.result("get_system_assets")["collected_at"], r["collected_at"]);
}

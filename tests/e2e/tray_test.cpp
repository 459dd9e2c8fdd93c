// The user agent's tray icon on its session's bus, seen by a desktop's StatusNotifier watcher
// (tests/tray/watcher.py): a private session bus of the test user where systemd would put it,
// the real service and user agent, and a recording xdg-open first on the user agent's PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platforms/process.hpp"
#include "support/harness.hpp"
#include "support/user_session.hpp"

using namespace tamber;
using namespace tamber::testing;
using namespace std::chrono_literals;

namespace {

std::vector<json> report_lines(const std::string& path) {
  std::vector<json> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(json::parse(line));
  return lines;
}

std::size_t count_with(const std::vector<json>& lines, const char* key) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.contains(key) ? 1 : 0;
  return n;
}

json system_tray(int on) { return json{{"type", "configuration_update"}, {"configuration_settings", {{"system_tray", on}}}}; }

}  // namespace

TEST(Tray, TheUserAgentsIconMenuAndActionsOnTheSessionBus) {
  if (::geteuid() != 0 || !subprocess::which("useradd") || !subprocess::which("dbus-daemon") || !subprocess::which("setpriv"))
    GTEST_SKIP() << "needs root, useradd, dbus-daemon and setpriv";
  if (subprocess::run({"/usr/bin/python3", "-c", "import dbus, gi"}).exit_code != 0) GTEST_SKIP() << "needs python3-dbus and python3-gi";
  TestUser user;
  ASSERT_TRUE(user.created);
  RegisteredAgent a;
  const auto uid = std::to_string(user.account.credentials.uid), gid = std::to_string(user.account.credentials.gid);
  const std::vector<std::string> as_user = {*subprocess::which("setpriv"), "--reuid=" + uid, "--regid=" + gid, "--init-groups"};

  // The user's runtime folder and session bus, where the user agent looks when its session
  // names no bus.
  const std::string runtime = "/run/user/" + uid;
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), user.account.credentials.uid, user.account.credentials.gid), 0);
  ::chmod(runtime.c_str(), 0700);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove_runtime{runtime};
  const std::string address = "unix:path=" + runtime + "/bus";
  std::vector<std::string> daemon = as_user;
  for (const char* arg : {"dbus-daemon", "--session", "--nofork"}) daemon.push_back(arg);
  daemon.push_back("--address=" + address);
  ChildProcess bus(daemon, {}, a.dir / "dbus.log");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtime + "/bus"); }, 10s)) << bus.log();

  // What the menu opens, recorded with the account that opened it.
  const std::string bin = a.dir / "localbin", calls = a.dir / "xdg-open.calls";
  std::filesystem::create_directories(bin);
  write_file(bin + "/xdg-open", "#!/bin/sh\necho \"$(id -un) $*\" >> " + calls + "\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  write_file(calls, "");
  ::chmod(calls.c_str(), 0666);
  auto prefix = with_bind_mounts({{bin, "/usr/local/bin"}});
  if (prefix.empty()) GTEST_SKIP() << "no private mount namespace here for the recording xdg-open";

  // No watcher yet: the user agent works on and says so once.
  a.start({"--debug"}, service_environment(a, user), prefix);
  ASSERT_TRUE(a.agent->wait_for_log("Registered client session: " + std::string(SESSION), 30s)) << a.agent->log();
  ASSERT_TRUE(eventually([&] { return user_agent_logs(user).find("No StatusNotifier watcher") != std::string::npos; }, 15s))
      << user_agent_logs(user);

  // The desktop's watcher appears: the item registers with it.
  const std::string reports = a.dir / "watcher";
  std::filesystem::create_directories(reports);
  ::chown(reports.c_str(), user.account.credentials.uid, user.account.credentials.gid);
  const std::string report = reports + "/report.jsonl";
  std::vector<std::string> watcher = as_user;
  for (const std::string arg : {std::string("/usr/bin/python3"), std::string(TESTS_SOURCE_DIR) + "/tray/watcher.py", address, report})
    watcher.push_back(arg);
  ChildProcess watching(watcher, {}, a.dir / "watcher.log");
  ASSERT_TRUE(eventually([&] { return count_with(report_lines(report), "clicked") == 1; }, 20s))
      << watching.log() << user_agent_logs(user);
  const auto lines = report_lines(report);
  json item;
  for (const auto& l : lines)
    if (l.contains("service")) item = l;
  EXPECT_EQ(item["id"], "Tamberline-" + std::string(SESSION));
  EXPECT_EQ(item["title"], "Chat: " + user.name);
  EXPECT_EQ(item["status"], "Active");
  EXPECT_EQ(item["category"], "ApplicationStatus");
  EXPECT_EQ(item["pixmaps"], json::parse("[[32, 32, 4096]]"));
  std::vector<std::string> entries;
  for (const auto& e : item["menu"])
    entries.push_back(e.value("type", "") == "separator" ? "-" : e.value("label", "") + (e.value("enabled", true) ? "" : " (disabled)"));
  EXPECT_EQ(entries, (std::vector<std::string>{"Tamberline (disabled)", "-", "Chat with Support", "-", "Login to Dashboard",
                                               "Login to Client Portal"}));

  // Each entry and a click on the icon open exactly their address, as the user; the title
  // opens nothing.
  const std::string web = a.server.base_url();
  const std::string chat = user.name + " " + web + "/agent-chat?session=" + SESSION + "&agent=" + a.id + "\n";
  const std::string expected = chat + user.name + " " + web + "/app\n" + user.name + " " + web + "/clientportal\n" + chat;
  EXPECT_TRUE(eventually([&] { return read_file(calls) == expected; }, 10s)) << read_file(calls) << "\nexpected:\n" << expected;

  // system_tray off and on: the icon goes with the user agents, and comes back.
  a.server.send(a.id, system_tray(0));
  EXPECT_TRUE(eventually([&] { return count_with(report_lines(report), "gone") == 1; }, 20s)) << read_file(report);
  a.server.send(a.id, system_tray(1));
  EXPECT_TRUE(eventually([&] { return count_with(report_lines(report), "service") == 2; }, 60s))
      << read_file(report) << watching.log() << user_agent_logs(user);
  watching.signal(SIGTERM);
  bus.signal(SIGTERM);
}

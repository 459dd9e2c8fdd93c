// User agents end to end: the real service (not --cli) against the development server, a real
// user made by the test, and a graphical session of that user reported by a stand-in loginctl
// (logind can't run here). The user agent is the agent's own binary, started by the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platforms/linux/procfs.hpp"
#include "platforms/process.hpp"
#include "support/harness.hpp"
#include "support/user_session.hpp"
#include "support/xvfb.hpp"

using namespace tamber;
using namespace tamber::testing;

namespace {

std::string environ_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json tray_setting(int on) {
  return json{{"type", "configuration_update"}, {"configuration_settings", {{"system_tray", on}}}};
}

}  // namespace

TEST(UserAgents, OnePerSessionAsItsUserRunningTheUsersScriptsAndGoneWithTheService) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  if (!subprocess::which("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  // The session's display, which the user agent reaches as the user.
  XvfbServer display(200, "1024x768x24");
  ASSERT_TRUE(display.ready());
  TestUser user;
  ASSERT_TRUE(user.created);
  const auto uid = user.account.credentials.uid;
  RegisteredAgent a;
  const auto env = service_environment(a, user, display.name());

  // A look-alike of the user's (a process of the same name and flag it did not start) is spared.
  subprocess::Options as_user;
  as_user.as_user = user.account.credentials;
  as_user.capture = false;
  const auto look_alike = subprocess::spawn_detached({"/bin/bash", "-c", "exec -a tamberline-agent /bin/sh -c 'sleep 300; true' --user-agent"}, as_user);

  a.start({"--debug"}, env);

  // Launched as the user, registered on the local channel.
  ASSERT_TRUE(eventually([&] { return a.agent->log().find("Registered client session: 77") != std::string::npos; },
                         std::chrono::seconds(30)))
      << a.agent->log() << user_agent_logs(user);
  ASSERT_EQ(::kill(look_alike, 0), 0) << "the look-alike must be running to be spared";
  auto agents = user_agents_of(uid);
  std::erase_if(agents, [&](const procfs::Process& p) { return p.pid == look_alike; });
  ASSERT_EQ(agents.size(), 1u);
  const auto& ua = agents[0];
  // No secret anywhere it could be read by others: a UUID on the command line or in the
  // environment would be the configuration secret.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string cmdline;
  for (const auto& arg : ua.cmdline) cmdline += arg + " ";
  EXPECT_FALSE(std::regex_search(cmdline, uuid)) << cmdline;
  EXPECT_FALSE(std::regex_search(environ_of(ua.pid), uuid));
  EXPECT_NE(cmdline.find("--session-id 77"), std::string::npos) << cmdline;
  EXPECT_NE(environ_of(ua.pid).find("DISPLAY=" + display.name() + '\0'), std::string::npos);
  EXPECT_EQ(environ_of(ua.pid).find("WAYLAND_DISPLAY"), std::string::npos) << "no compositor socket, no Wayland";

  // The session listing shows its user agent running.
  a.server.send(a.id, json{{"type", "get_user_sessions"}, {"request_id", "us"}});
  auto listed = a.server.messages("user_sessions", 1, 30);
  ASSERT_FALSE(listed.empty()) << a.agent->log();
  bool seen = false;
  for (const auto& s : listed.back()["message"].value("sessions", json::array()))
    if (s.value("session_id", "") == SESSION) {
      seen = true;
      EXPECT_EQ(s.value("user_agent_running", false), true) << s.dump();
      EXPECT_EQ(s.value("user_agent_alive", false), true) << s.dump();
    }
  EXPECT_TRUE(seen) << listed.dump();
  // The system command's listing names its process and asks it for its monitors, which it
  // reads from the display and sends to the server through the service.
  json command = {{"type", "execute_resource_command"}, {"connector_type", "agent"}, {"resource_id", "agent-1"},
                  {"command_id", "get_user_sessions"}, {"parameters", json::object()}, {"request_id", "sessions-1"}};
  const auto sessions = a.server.send(a.id, command, "request_id", 60)["reply"]["result"];
  ASSERT_TRUE(sessions.is_object()) << a.agent->log();
  ASSERT_EQ(sessions.value("status", ""), "success") << sessions.dump();
  bool listed_by_command = false;
  for (const auto& s : sessions["sessions"])
    if (s.value("session_id", "") == SESSION) {
      listed_by_command = true;
      EXPECT_EQ(s["user_agent_process_id"], ua.pid) << s.dump();
      EXPECT_TRUE(s["user_agent_start_time"].is_number()) << s.dump();
      EXPECT_EQ(s["ipc_reachable"], true) << s.dump();
    }
  EXPECT_TRUE(listed_by_command) << sessions.dump();
  command["command_id"] = "get_webrtc_sessions";
  command["request_id"] = "sessions-2";
  const auto webrtc = a.server.send(a.id, command, "request_id", 60)["reply"]["result"];
  ASSERT_TRUE(webrtc.is_object()) << a.agent->log();
  ASSERT_EQ(webrtc.value("count", 0), 1) << webrtc.dump();
  EXPECT_EQ(webrtc["sessions"][0]["session_id"], SESSION);
  EXPECT_EQ(webrtc["sessions"][0]["username"], user.name);
  EXPECT_EQ(webrtc["sessions"][0]["user_agent_running"], true);
  EXPECT_EQ(webrtc["sessions"][0]["user_agent_process_id"], ua.pid);
  const auto monitor_lists = a.server.messages("monitor_list", 2, 20);
  ASSERT_FALSE(monitor_lists.empty()) << a.agent->log() << user_agent_logs(user);
  EXPECT_EQ(monitor_lists.back()["message"]["session_id"], SESSION);
  const json monitors = monitor_lists.back()["message"]["monitors"];
  ASSERT_EQ(monitors.size(), 1u) << monitors.dump();
  EXPECT_EQ(monitors[0].value("width", 0), 1024) << monitors.dump();
  EXPECT_EQ(monitors[0].value("height", 0), 768) << monitors.dump();

  // A script for that session runs as its user, in the user agent; the canary stays out of logs.
  const std::string canary = "canary-" + std::to_string(::getpid()) + "-in-a-user-script";
  add_log_canary(canary);
  auto result = a.call("run_bash_script", json{{"script", "id -un; echo \"$HOME\"; : " + canary}, {"user_session_id", SESSION}});
  ASSERT_TRUE(result.is_object()) << a.agent->log();
  EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
  EXPECT_EQ(result.value("stdout", ""), user.name + "\n" + user.account.home + "\n") << result.dump();

  // Killed, it is back within one monitoring period.
  ::kill(ua.pid, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        auto now = user_agents_of(uid);
        return std::any_of(now.begin(), now.end(), [&](const procfs::Process& p) { return p.pid != ua.pid && p.pid != look_alike; });
      },
      std::chrono::seconds(45)))
      << a.agent->log();
  ASSERT_TRUE(eventually([&] { return count_of(a.agent->log(), "Registered client session: 77") == 2; },
                         std::chrono::seconds(20)));

  // Turned off, the user agents go (and are not relaunched); turned on, they come back. (The
  // server's later "registered" carries the setting too, as a real server's does.)
  a.server.control("POST", "/control/behaviour", json{{"configuration_settings", {{"system_tray", 0}}}});
  a.server.send(a.id, tray_setting(0));
  EXPECT_TRUE(eventually([&] { return user_agents_of(uid).size() == 1; }, std::chrono::seconds(10)))
      << "only the look-alike is left";
  a.server.control("POST", "/control/behaviour", json{{"configuration_settings", {{"system_tray", 1}}}});
  a.server.send(a.id, tray_setting(1));
  EXPECT_TRUE(eventually([&] { return count_of(a.agent->log(), "Registered client session: 77") == 3; },
                         std::chrono::seconds(20)))
      << a.agent->log();
  // Off again, and on through a "registered" (the answer to a re-registration carries the
  // setting): it acts at once there too, not at the next look at the sessions.
  a.server.control("POST", "/control/behaviour", json{{"configuration_settings", {{"system_tray", 0}}}});
  a.server.send(a.id, tray_setting(0));
  EXPECT_TRUE(eventually([&] { return user_agents_of(uid).size() == 1; }, std::chrono::seconds(10)));
  a.server.control("POST", "/control/behaviour", json{{"configuration_settings", {{"system_tray", 1}}}});
  a.server.send(a.id, json{{"type", "registered"}, {"configuration_settings", {{"system_tray", 1}}}});
  EXPECT_TRUE(eventually([&] { return count_of(a.agent->log(), "Registered client session: 77") == 4; },
                         std::chrono::seconds(10)))
      << a.agent->log();

  // The service's end is the user agent's end, and nothing else of the user's.
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait(std::chrono::seconds(20)), 0) << a.agent->log();
  EXPECT_TRUE(eventually(
      [&] {
        auto left = user_agents_of(uid);
        std::erase_if(left, [&](const procfs::Process& p) { return p.pid == look_alike; });
        return left.empty();
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(::kill(look_alike, 0), 0) << "the look-alike was signalled";
}

TEST(UserAgents, AUserAgentWhoseServiceDiedEndsByItself) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  TestUser user;
  ASSERT_TRUE(user.created);
  RegisteredAgent a;
  a.start({"--debug"}, service_environment(a, user));
  ASSERT_TRUE(eventually([&] { return a.agent->log().find("Registered client session: 77") != std::string::npos; },
                         std::chrono::seconds(30)))
      << a.agent->log() << user_agent_logs(user);
  ASSERT_EQ(user_agents_of(user.account.credentials.uid).size(), 1u);
  a.agent->signal(SIGKILL);
  a.agent->wait(std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return user_agents_of(user.account.credentials.uid).empty(); }, std::chrono::seconds(10)));
  EXPECT_NE(user_agent_logs(user).find("The link to the service was lost"), std::string::npos) << user_agent_logs(user);
}

#include <gtest/gtest.h>

#include <ctime>

#include "platforms/darwin/parsers.hpp"
#include "platforms/win32/parsers.hpp"
#include "commands/system_commands.hpp"
#include "platforms/process.hpp"
#include "support/sysroot.hpp"
#include "support/temp_dir.hpp"

namespace cmd = tamber::commands;
using tamber::json;
using tamber::testing::TempDir;
using tamber::testing::write_file;

namespace {

std::int64_t midnight(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace

TEST(UpdateParsers, LinuxManagers) {
  auto apt = cmd::parse_apt_upgradable(
      "Listing...\n"
      "openssl/stable-security 3.0.15-1~deb12u1 amd64 [upgradable from: 3.0.11-1~deb12u2]\n"
      "tzdata/stable-updates 2024b-0+deb12u1 all [upgradable from: 2024a-0+deb12u1]\n\n");
  ASSERT_EQ(apt.size(), 2u);
  EXPECT_EQ(apt[0], (json{{"id", "openssl"}, {"title", "openssl/stable-security"}, {"version", "3.0.15-1~deb12u1"}, {"type", "Security"},
                          {"severity", "Important"}, {"size_mb", 0}, {"description", ""}, {"reboot_required", false}}));
  EXPECT_EQ(apt[1]["type"], "Update");
  auto checked = cmd::check_result(apt, "apt");
  EXPECT_EQ(checked["count"], 2);
  EXPECT_EQ(checked["critical_count"], 1);
  EXPECT_EQ(checked["package_manager"], "apt");

  auto yum = cmd::parse_yum_check_update(
      "Loaded plugins: fastestmirror\nLast metadata expiration check: 0:01:02 ago.\n\n"
      "kernel.x86_64   5.14.0-427.el9   baseos\nbash.x86_64  5.1.8-9.el9  baseos\nObsoleting Packages\n");
  ASSERT_EQ(yum.size(), 2u);
  EXPECT_EQ(yum[0]["reboot_required"], true);
  EXPECT_EQ(yum[1]["version"], "5.1.8-9.el9");

  auto zypper = cmd::parse_zypper_updates(
      "Loading repository data...\nReading installed packages...\nS | Repository | Name | Current Version | Available Version | Arch\n"
      "--+------------+------+-----------------+-------------------+-------\nv | Main Update | curl | 8.0.1-1 | 8.0.1-2 | x86_64\n");
  ASSERT_EQ(zypper.size(), 1u);  // the header row has bars too, but names no update
  EXPECT_EQ(zypper[0]["id"], "curl");
  EXPECT_EQ(zypper[0]["version"], "8.0.1-2");

  auto pacman = cmd::parse_pacman_updates("linux 6.9.1.arch1-1 -> 6.9.2.arch1-1\nbash 5.2.026-2\n");
  ASSERT_EQ(pacman.size(), 2u);
  EXPECT_EQ(pacman[0]["version"], "6.9.2.arch1-1");
  EXPECT_EQ(pacman[0]["reboot_required"], true);
  EXPECT_EQ(pacman[1]["version"], "5.2.026-2");
}

TEST(UpdateParsers, MacAndWindowsRecordings) {
  auto mac = tamber::platforms::darwin::parse_softwareupdate_list(
      "Software Update Tool\n\nFinding available software\nSoftware Update found the following new or updated software:\n"
      "* Label: Safari17.2-17.2\n\tTitle: Safari, Version: 17.2, Size: 152312KiB, Recommended: YES,\n"
      "   * Security Update 2023-006-Ventura, restart required\n\tSize: 1.5 GB\n\tfixes things\n");
  ASSERT_EQ(mac.size(), 2u);
  EXPECT_EQ(mac[0]["id"], "Label: Safari17.2");
  EXPECT_EQ(mac[0]["title"], "17.2");
  EXPECT_EQ(mac[0]["type"], "Update");
  EXPECT_EQ(mac[1]["type"], "Security");
  EXPECT_EQ(mac[1]["severity"], "Important");
  EXPECT_EQ(mac[1]["reboot_required"], true);
  EXPECT_EQ(mac[1]["size_mb"], 1536.0);
  EXPECT_EQ(mac[1]["description"], "fixes things ");

  auto one = tamber::platforms::win32::parse_windows_updates(R"j({"title":"2024-01 Cumulative Update","id":"a1b2","kb":"5034122","size_mb":312.5,"severity":"Critical","type":"Security","reboot_required":true})j");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["kb"], "5034122");
  EXPECT_EQ(tamber::platforms::win32::parse_windows_updates("  \n").size(), 0u);
  EXPECT_EQ(cmd::check_result(one, "")["critical_count"], 1);
  EXPECT_FALSE(cmd::check_result(one, "").contains("package_manager"));
}

TEST(UpdateHistory, AptLogRespectsTheCutoffDay) {
  const std::string log =
      "Start-Date: 2024-01-01  09:00:00\nCommandline: apt-get install old\nInstall: old:amd64 (1.0)\nEnd-Date: 2024-01-01  09:00:05\n\n"
      "Start-Date: 2024-03-10  08:00:00\nCommandline: apt-get upgrade\nUpgrade: bash:amd64 (5.1, 5.2)\nEnd-Date: 2024-03-10  08:01:00\n\n"
      "Start-Date: 2024-03-11  10:00:00\nCommandline: apt-get install a b\nInstall: a:amd64 (1), b:amd64 (2)\nUpgrade: c:amd64 (1, 2)\n\n"
      "Start-Date: 2024-03-12  11:00:00\nCommandline: apt-get remove x\nRemove: x:amd64 (1)\n";
  // The cutoff is 2024-03-10 at noon: that day's entry starts before it and is left out.
  auto history = cmd::parse_apt_history(log, midnight(2024, 3, 10) + 12 * 3600);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], (json{{"date", "2024-03-11  10:00:00"}, {"operation", "Installation"}, {"result", "Completed"},
                              {"title", "Upgrade: c:amd64 (1, 2)"}}));
  EXPECT_FALSE(history[1].contains("title"));
  EXPECT_EQ(cmd::parse_apt_history(log, midnight(2023, 1, 1)).size(), 4u);

  auto yum = cmd::parse_yum_history(
      "ID     | Command line             | Date and time    | Action(s)      | Altered\n"
      "-------------------------------------------------------------------------------\n"
      "     1 | install foo              | 2024-01-15 10:20 | Install        |    1\n"
      "     2 | update                   | 2024-03-11 10:20 | Upgrade        |   12\n"
      "     3 | broken                   | not a date       | Install        |    1\n",
      midnight(2024, 3, 1));
  ASSERT_EQ(yum.size(), 1u);
  EXPECT_EQ(yum[0], (json{{"title", "update"}, {"date", "2024-03-11 10:20"}, {"operation", "update"}, {"result", "Completed"}}));
}

// The history and the restart status read system files through the root prefix.
TEST(UpdateHistory, SystemFilesThroughTheRootPrefix) {
  if (cmd::linux_package_manager(nullptr) != "apt") GTEST_SKIP() << "an apt host";
  TempDir root;
  tamber::sysroot::set_root(root.path());
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  write_file(root / "var/log/apt/history.log", std::string("Start-Date: 2001-01-01  00:00:00\nInstall: ancient (1)\n\nStart-Date: ") +
                                                   today + "  00:00:01\nInstall: fresh (1)\n");
  cmd::SystemCommands commands(nullptr, "linux");
  auto history = commands.get_update_history(30);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["title"], "Install: fresh (1)");
  EXPECT_EQ(commands.get_pending_reboot_status()["reboot_required"], false);
  write_file(root / "var/run/reboot-required", "*** System restart required ***\n");
  EXPECT_EQ(commands.get_pending_reboot_status(), (json{{"reboot_required", true}}));
  tamber::sysroot::set_root("");
  EXPECT_EQ(cmd::SystemCommands(nullptr, "plan9").get_update_history(30), json::array());
  EXPECT_EQ(cmd::SystemCommands(nullptr, "plan9").check_available_updates()["message"], "Unsupported system: plan9");
}

TEST(SessionIds, OnlyPlainIdsReachTheTools) {
  for (const char* ok : {"5", "c2", "pts/3", "tty2", "user_graphical"}) EXPECT_TRUE(cmd::is_plain_session_id(ok)) << ok;
  for (const char* bad : {"", "-9", "--all", "a b", "../x", "5;reboot", "*"}) EXPECT_FALSE(cmd::is_plain_session_id(bad)) << bad;
}

TEST(SessionIds, WindowsTrayAndMacLogoffFromRecordedOutputs) {
  const std::pair<const char*, bool> recorded[] = {
      {" SESSIONNAME       USERNAME                 ID  STATE   TYPE        DEVICE\n>console           alice                     1  Active\n", true},
      {" SESSIONNAME       USERNAME                 ID  STATE   TYPE        DEVICE\n>rdp-tcp#0         bob                       2  Active\n", true},
      {" SESSIONNAME       USERNAME                 ID  STATE   TYPE        DEVICE\n                  carol                     3  Disc\n", false},
      {"No session exists for 9\n", false}};
  for (auto [output, tray] : recorded) EXPECT_EQ(tamber::platforms::win32::windows_session_has_tray(output), tray) << output;
  EXPECT_EQ(tamber::platforms::darwin::macos_gui_session_user("gui_alice"), "alice");
  EXPECT_FALSE(tamber::platforms::darwin::macos_gui_session_user("alice_console"));
  EXPECT_FALSE(tamber::platforms::darwin::macos_gui_session_user("gui_"));
}

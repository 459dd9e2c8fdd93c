#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <dirent.h>
#include <filesystem>
#include <thread>

#include "platforms/linux/linux_platform.hpp"
#include "platforms/process.hpp"
#include "support/sysroot.hpp"
#include "support/temp_dir.hpp"

namespace pf = tamber::platforms;
using tamber::json;
using tamber::testing::ScopedEnv;
using tamber::testing::TempDir;
using tamber::testing::read_file;
using tamber::testing::write_file;

namespace {

void write_tool(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A machine without logind: loginctl on PATH is a script that records its arguments and answers
// from a small table, and the system files come from a fixture root.
struct Sessions : ::testing::Test {
  TempDir bin, root;
  std::string calls = bin / "calls";
  std::string path_value = bin.path() + ":/usr/bin:/bin";
  ScopedEnv path{"PATH", path_value.c_str()};
  ScopedEnv ssh{"SSH_TTY", nullptr};

  void SetUp() override {
    tamber::sysroot::set_root(root.path());
    write_tool(bin / "loginctl",
               "echo \"$*\" >> '" + calls + "'\n"
               "case \"$*\" in\n"
               "  'list-sessions --no-legend') printf '%s\\n' '5 1000 user1 seat0 tty2' '7 1001 user2 seat0 tty3'"
               " '9 1002 user3 seat0 tty4' '11 1003 user4 pts/1' ;;\n"
               "  'show-session 5') printf 'Id=5\\nType=wayland\\nState=active\\nDisplay=:0\\n' ;;\n"
               "  'show-session 7') printf 'Id=7\\nType=tty\\nState=active\\n' ;;\n"
               "  'show-session 9') printf 'Id=9\\nType=x11\\nState=online\\n' ;;\n"
               "  'show-session 11') printf 'Id=11\\nType=ssh\\nState=active\\n' ;;\n"
               "  *) exit 1 ;;\n"
               "esac\n");
  }
  void TearDown() override { tamber::sysroot::set_root(""); }
};

}  // namespace

TEST_F(Sessions, GraphicalSessionsFromLoginctl) {
  pf::linux_::LinuxPlatform platform;
  const auto sessions = platform.get_user_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_EQ(s.session_id, "5");
  EXPECT_EQ(s.user_id, "1000");
  EXPECT_EQ(s.username, "user1");
  EXPECT_EQ(s.session_name, "Session 5 (WAYLAND)");
  EXPECT_TRUE(s.is_console);
  EXPECT_FALSE(s.is_remote);
  EXPECT_EQ(s.display, ":0");
  const auto recorded = read_file(calls);
  EXPECT_NE(recorded.find("list-sessions --no-legend\n"), std::string::npos);
  EXPECT_NE(recorded.find("show-session 5\n"), std::string::npos);
}

TEST_F(Sessions, NonGraphicalSessionsOnRequestAndNeverInactiveOnes) {
  pf::linux_::LinuxPlatform platform;
  const auto sessions = platform.get_user_sessions(true);
  ASSERT_EQ(sessions.size(), 3u);  // session 9 is only "online"
  EXPECT_EQ(sessions[1].session_name, "Session 7 (tty)");
  EXPECT_TRUE(sessions[1].is_remote);
  EXPECT_TRUE(sessions[1].is_console);
  EXPECT_EQ(sessions[2].session_id, "11");
  EXPECT_TRUE(sessions[2].is_remote);
  EXPECT_FALSE(sessions[2].is_console);
}

TEST_F(Sessions, HeadlessHostsOfferNoGraphicalSessions) {
  pf::linux_::LinuxPlatform platform;
  write_file(root / "proc/version", "Linux version 5.15.90.1-microsoft-standard-WSL2\n");
  EXPECT_TRUE(platform.get_user_sessions().empty());
  EXPECT_EQ(platform.get_user_sessions(true).size(), 3u);
  std::filesystem::remove(root / "proc/version");
  write_file(root / ".dockerenv", "");
  EXPECT_TRUE(platform.is_headless());
}

TEST_F(Sessions, ProcessListFallbackWithoutLogind) {
  write_tool(bin / "loginctl", "echo 'Failed to connect to bus' >&2\nexit 1\n");
  write_tool(bin / "ps", "echo 'USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND'\n"
                         "echo 'root 900 0.0 0.1 1000 100 tty1 Ssl 10:00 0:00 /usr/lib/xorg/Xorg :0'\n"
                         "echo 'nobody 1000 0.0 0.1 1000 100 tty2 Ssl 10:00 0:00 /usr/lib/xorg/Xorg :1'\n"
                         "echo 'nobody 1001 0.0 0.1 1000 100 tty2 Ssl 10:00 0:00 gnome-shell --wayland'\n"
                         "echo 'daemon 1002 0.0 0.1 1000 100 ? S 10:00 0:00 cron'\n");
  write_file(root / "tmp/.X11-unix/X1", "");
  pf::linux_::LinuxPlatform platform;
  const auto sessions = platform.get_user_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_id, "nobody_graphical");
  EXPECT_EQ(sessions[0].session_name, "nobody (Graphical)");
  EXPECT_EQ(sessions[0].user_id, std::to_string(tamber::subprocess::lookup_account("nobody")->credentials.uid));
  EXPECT_EQ(sessions[0].display, ":1");
}

TEST_F(Sessions, CurrentSessionIdSteps) {
  pf::linux_::LinuxPlatform platform;
  ScopedEnv user("USER", "alice");
  {
    ScopedEnv xdg("XDG_SESSION_ID", "42");
    EXPECT_EQ(platform.get_current_session_id(), "42");
  }
  ScopedEnv xdg("XDG_SESSION_ID", nullptr);
  write_tool(bin / "loginctl", "[ \"$*\" = 'show-session --property=Id --value' ] && echo 12\n");
  EXPECT_EQ(platform.get_current_session_id(), "12");
  write_tool(bin / "loginctl", "exit 1\n");
  {
    ScopedEnv display("DISPLAY", ":3.0");
    EXPECT_EQ(platform.get_current_session_id(), "alice_display_3");
  }
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_EQ(platform.get_current_session_id(), "alice_console");
}

namespace {

bool any_command_line_contains(const std::string& needle) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = read_file(entry.path().string() + "/cmdline");
    } catch (...) {
      continue;  // gone meanwhile
    }
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A throwaway login account, removed with its home.
struct TestAccount {
  std::string name = "tbscript" + std::to_string(::getpid());
  bool created = false;
  TestAccount() {
    auto done = tamber::subprocess::run({"useradd", "--create-home", "--shell", "/bin/sh", name});
    created = done.exit_code == 0;
  }
  ~TestAccount() {
    if (created) tamber::subprocess::run({"userdel", "--remove", name});
  }
};

}  // namespace

TEST(ScriptAsUser, RunsWithTheUsersIdentityAndACleanEnvironment) {
  if (::geteuid() != 0 || !tamber::subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  TestAccount account;
  ASSERT_TRUE(account.created);
  const auto looked_up = tamber::subprocess::lookup_account(account.name);
  ASSERT_TRUE(looked_up);
  ScopedEnv secret("TAMBERLINE_TEST_SECRET", "do-not-pass-on");

  // The marker is built at run time so that only the script's own text holds it whole.
  const std::string marker = "marker-" + std::to_string(::getpid()) + "-visible";
  const std::string script = "# " + marker + "\nid -u\npwd\nenv\nsleep 1\n";
  json info = {{"username", account.name}, {"display", ":7"}};

  pf::linux_::LinuxPlatform platform;
  boost::asio::io_context loop;
  json answer;
  std::atomic<bool> finished = false;
  boost::asio::co_spawn(loop, platform.run_script_as_user_elevated(script, "bash", info),
                        [&](std::exception_ptr e, json result) {
                          // Finished first: a failed check here must not leave the wait below spinning.
                          finished = true;
                          EXPECT_FALSE(e);
                          answer = std::move(result);
                        });
  std::thread runner([&] { loop.run(); });
  bool seen_in_ps = false;
  while (!finished) {
    seen_in_ps = seen_in_ps || any_command_line_contains(marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  runner.join();

  EXPECT_FALSE(seen_in_ps);
  ASSERT_EQ(answer["exit_code"], 0) << answer.dump();
  const std::string out = answer["stdout"];
  EXPECT_TRUE(out.starts_with(std::to_string(looked_up->credentials.uid) + "\n" + looked_up->home + "\n")) << out;
  EXPECT_NE(out.find("USER=" + account.name + "\n"), std::string::npos);
  EXPECT_NE(out.find("DISPLAY=:7\n"), std::string::npos);
  EXPECT_EQ(out.find("TAMBERLINE_TEST_SECRET"), std::string::npos);
}

TEST(ScriptAsUser, UnknownUserAndUnsupportedShell) {
  pf::linux_::LinuxPlatform platform;
  boost::asio::io_context loop;
  json unsupported, unknown;
  boost::asio::co_spawn(loop, platform.run_script_as_user_elevated("echo hi", "powershell", json::object()),
                        [&](std::exception_ptr, json r) { unsupported = std::move(r); });
  boost::asio::co_spawn(loop,
                        platform.run_script_as_user_elevated("echo hi", "bash", json{{"username", "no-such-user-xyz"}}),
                        [&](std::exception_ptr, json r) { unknown = std::move(r); });
  loop.run();
  EXPECT_EQ(unsupported["exit_code"], 1);
  EXPECT_EQ(unsupported["stderr"], "Only bash/sh is supported for script execution on Linux");
  // An account that does not exist runs the script as the agent itself, as a plain child.
  EXPECT_EQ(unknown["stdout"], "hi\n");
  EXPECT_EQ(unknown["exit_code"], 0);
}

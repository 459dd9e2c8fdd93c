#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <sys/stat.h>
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
  // The display server's socket, its owner's (a file there, or another user's socket, is no
  // display of this user's).
  std::filesystem::create_directories(root / "tmp/.X11-unix");
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::acceptor x1(io, boost::asio::local::stream_protocol::endpoint(root / "tmp/.X11-unix/X1"));
  ::chown((root / "tmp/.X11-unix/X1").c_str(), tamber::subprocess::lookup_account("nobody")->credentials.uid, 0);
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
  // A script for an account that does not exist never runs: as root it would run with more
  // rights than any user of the session has.
  if (::geteuid() == 0) {
    EXPECT_EQ(unknown["stdout"], "");
    EXPECT_EQ(unknown["stderr"], "User no-such-user-xyz not found");
    EXPECT_EQ(unknown["exit_code"], 1);
  }
}

TEST_F(Sessions, AListingThatCouldNotBeMadeWholeSaysSo) {
  pf::linux_::LinuxPlatform platform;
  ASSERT_TRUE(platform.read_user_sessions(true));
  // One session can't be read (a system out of descriptors, say): the listing is partial.
  write_tool(bin / "loginctl",
             "case \"$*\" in\n"
             "  'list-sessions --no-legend') printf '%s\\n' '5 1000 user1 seat0 tty2' '7 1001 user2 seat0 tty3' ;;\n"
             "  'show-session 5') printf 'Id=5\\nType=x11\\nState=active\\n' ;;\n"
             "  *) kill -9 $$ ;;\n"
             "esac\n");
  EXPECT_FALSE(platform.read_user_sessions(true));
  EXPECT_EQ(platform.get_user_sessions(true).size(), 1u) << "what could be read is still listed";
  std::filesystem::remove(bin / "loginctl");
  write_tool(bin / "loginctl", "sleep 60\n");
  EXPECT_FALSE(platform.read_user_sessions(true));
}

TEST_F(Sessions, ADisplayCountsOnlyWhenServedByRootOrTheSessionsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give sockets to other users";
  std::filesystem::create_directories(root / "tmp/.X11-unix");
  boost::asio::io_context io;
  // Real sockets, owned as a display server's would be.
  std::vector<std::unique_ptr<boost::asio::local::stream_protocol::acceptor>> servers;
  const auto serve = [&](const std::string& path, uid_t owner) {
    servers.push_back(std::make_unique<boost::asio::local::stream_protocol::acceptor>(
        io, boost::asio::local::stream_protocol::endpoint(path)));
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  };
  serve(root / "tmp/.X11-unix/X0", 0);
  serve(root / "tmp/.X11-unix/X1", 1000);
  serve(root / "tmp/.X11-unix/X2", 1001);
  write_file(root / "tmp/.X11-unix/X3", "");
  ::chown((root / "tmp/.X11-unix/X3").c_str(), 1000, 0);
  struct Case {
    const char* display;
    bool for_1000;
  };
  for (const auto& c : std::vector<Case>{{":0", true}, {":0.0", true}, {"unix:1", true}, {":1", true}, {":2", false},
                                         {":3", false}, {":4", false}, {"", false}, {"otherhost:0", false},
                                         {":0/../X2", false}, {":1x", false}})
    EXPECT_EQ(pf::linux_::x_display_of(c.display, 1000), c.for_1000) << c.display;
  EXPECT_TRUE(pf::linux_::x_display_of(":2", 1001));

  // Wayland: a plain name, a socket of the user's, in the user's own runtime directory.
  std::filesystem::create_directories(root / "run/user/1000");
  ::chown((root / "run/user/1000").c_str(), 1000, 0);
  serve(root / "run/user/1000/wayland-0", 1000);
  serve(root / "run/user/1000/wayland-root", 0);
  write_file(root / "run/user/1000/wayland-file", "");
  ::chown((root / "run/user/1000/wayland-file").c_str(), 1000, 0);
  EXPECT_TRUE(pf::linux_::wayland_socket_of("wayland-0", 1000));
  for (const char* name : {"wayland-root", "wayland-file", "wayland-9", "", "../1000/wayland-0", "/tmp/wayland-0"})
    EXPECT_FALSE(pf::linux_::wayland_socket_of(name, 1000)) << name;
  EXPECT_FALSE(pf::linux_::wayland_socket_of("wayland-0", 1001)) << "another user's runtime directory";
}

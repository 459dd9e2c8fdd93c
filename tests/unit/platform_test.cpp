#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platforms/abstract_platform.hpp"
#include "platforms/linux/linux_platform.hpp"
#include "support/sysroot.hpp"
#include "support/temp_dir.hpp"

namespace pf = tamber::platforms;
using tamber::testing::ScopedEnv;
using tamber::testing::TempDir;
using tamber::testing::write_file;

TEST(Platform, ArchitectureNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "amd64"}, {"AMD64", "amd64"}, {"aarch64", "arm64"}, {"ARM64", "arm64"}, {"armv7l", "armv7l"}, {"riscv64", "riscv64"}};
  for (auto [machine, expected] : cases) EXPECT_EQ(pf::normalize_architecture(machine), expected) << machine;
}

TEST(Platform, EnvironmentFlags) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", true}, {"Yes", true}, {"ON", true},
                                                {"2", false}, {"no", false}, {"", false}};
  for (auto [value, expected] : cases) {
    ScopedEnv env("DEBUG", value);
    EXPECT_EQ(pf::env_flag("DEBUG"), expected) << value;
  }
  ScopedEnv unset("DEBUG", nullptr);
  EXPECT_FALSE(pf::env_flag("DEBUG"));
}

TEST(Platform, UserSessionDictHasTwelveKeysInOrder) {
  pf::UserSession s{.session_id = "5", .user_id = "1000", .username = "u", .session_name = "Session 5 (X11)"};
  EXPECT_EQ(tamber::wire::dumps(s.to_dict()),
            R"x({"session_id": "5", "user_id": "1000", "username": "u", "session_name": "Session 5 (X11)", )x"
            R"x("is_active": true, "is_console": false, "is_remote": false, "is_disconnected": false, )x"
            R"x("display": null, "pid": null, "type": "console", "state": "active"})x");
}

struct OsRelease : ::testing::Test {
  TempDir root;
  void SetUp() override { tamber::sysroot::set_root(root.path()); }
  void TearDown() override { tamber::sysroot::set_root(""); }
};

TEST_F(OsRelease, PackageFamilyAndName) {
  pf::linux_::LinuxPlatform platform;
  const std::pair<const char*, const char*> cases[] = {{"ID=\"ubuntu\"", "deb"}, {"ID=debian", "deb"}, {"ID=fedora", "rpm"},
                                                       {"ID='rocky'", "rpm"}};
  for (auto [line, expected] : cases) {
    write_file(root / "etc/os-release", std::string("NAME=\"Some OS\"\n") + line + "\n");
    EXPECT_EQ(platform.get_supported_package_type().value_or("none"), expected) << line;
  }
  EXPECT_TRUE(platform.get_operating_system().starts_with("Some OS "));
  std::filesystem::remove(root / "etc/os-release");
  EXPECT_TRUE(platform.get_operating_system().starts_with("Unknown "));
}

TEST_F(OsRelease, UnknownIdFallsBackToToolsOnPath) {
  pf::linux_::LinuxPlatform platform;
  write_file(root / "etc/os-release", "ID=arch\n");
  TempDir bin;
  ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_FALSE(platform.get_supported_package_type());
  write_file(bin / "rpm", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "rpm", std::filesystem::perms::owner_all);
  EXPECT_EQ(platform.get_supported_package_type(), "rpm");
  write_file(bin / "dpkg", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "dpkg", std::filesystem::perms::owner_all);
  EXPECT_EQ(platform.get_supported_package_type(), "deb");
}

TEST(Platform, CleanEnvironmentDropsLoaderSettingsAndRuntimePaths) {
  ScopedEnv preload("LD_PRELOAD", "/x.so");
  ScopedEnv libs("LD_LIBRARY_PATH", "/y");
  ScopedEnv path("PATH", "/opt/agent/runtime/bin:/usr/bin:/opt/agent/runtime");
  pf::linux_::LinuxPlatform platform;
  platform.set_runtime_dir("/opt/agent/runtime");
  auto env = platform.get_clean_environment();
  EXPECT_FALSE(env.contains("LD_PRELOAD"));
  EXPECT_FALSE(env.contains("LD_LIBRARY_PATH"));
  EXPECT_EQ(env["PATH"], "/usr/bin");
  ScopedEnv only_runtime("PATH", "/opt/agent/runtime");
  EXPECT_EQ(platform.get_clean_environment()["PATH"], pf::linux_::DEFAULT_PATH);
}

TEST(Platform, CleanupRemovesUpdateLeftovers) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  for (auto name : {"tamberline_setup.deb", "tamberline.deb", "tamberline_update.sh", "tamberline_update.log"})
    write_file(tmp / name, "x");
  pf::linux_::LinuxPlatform platform;
  platform.cleanup();
  EXPECT_FALSE(std::filesystem::exists(tmp / "tamberline_update.sh"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "tamberline_update.log"));
  if (platform.get_supported_package_type() != "deb") GTEST_SKIP() << "the package names checked below are those of a deb host";
  EXPECT_FALSE(std::filesystem::exists(tmp / "tamberline_setup.deb"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tamberline.deb"));
}

TEST(Platform, AsyncSubprocessLetsTheLoopRun) {
  pf::linux_::LinuxPlatform platform;
  boost::asio::io_context loop;
  int ticks = 0;
  bool finished = false;
  tamber::subprocess::Completed done;
  boost::asio::co_spawn(loop, platform.run_subprocess_clean_async({"sh", "-c", "sleep 0.3; echo out"}),
                        [&](std::exception_ptr e, tamber::subprocess::Completed c) {
                          finished = true;  // first: a failed check must not keep the ticker going
                          EXPECT_FALSE(e);
                          done = std::move(c);
                        });
  // Another task on the same loop keeps going while the child runs.
  boost::asio::co_spawn(loop, [&]() -> tamber::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!finished) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  }, boost::asio::detached);
  loop.run();
  EXPECT_EQ(done.out, "out\n");
  EXPECT_GT(ticks, 1);
}

// Each system's host actions: the first program of every power chain, whether DNS flushing is
// best effort, whether clean-up is offered, and how Docker is restarted.
TEST(Platform, HostActionTablesOfEverySystem) {
  using tamber::platforms::PowerAction;
  struct Row {
    const char* system;
    const tamber::platforms::HostActions& actions;
    std::vector<std::string> restart, poweroff, suspend;
    bool dns_best_effort;
    bool cleans_temp;
    std::string docker_first;
  };
  const Row rows[] = {
      {"linux", tamber::platforms::linux_::host_actions(), {"systemctl", "reboot"}, {"systemctl", "poweroff"},
       {"systemctl", "suspend"}, true, true, "systemctl"},
      {"windows", tamber::platforms::win32::host_actions(), {"shutdown", "/r", "/f", "/t", "0"},
       {"shutdown", "/s", "/f", "/t", "0"}, {"rundll32.exe", "powrprof.dll,SetSuspendState", "0,1,0"}, false, false, "net"},
      {"darwin", tamber::platforms::darwin::host_actions(), {"reboot"}, {"shutdown", "-h", "now"}, {"pmset", "sleepnow"},
       false, false, "osascript"},
  };
  auto without_sudo = [](std::vector<std::string> argv) {
    if (!argv.empty() && argv.front() == "sudo") argv.erase(argv.begin());
    return argv;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.system);
    EXPECT_EQ(without_sudo(r.actions.power(PowerAction::restart).chain.front().argv), r.restart);
    EXPECT_EQ(without_sudo(r.actions.power(PowerAction::poweroff).chain.front().argv), r.poweroff);
    EXPECT_EQ(without_sudo(r.actions.power(PowerAction::suspend).chain.front().argv), r.suspend);
    for (auto action : {PowerAction::restart, PowerAction::poweroff, PowerAction::suspend})
      EXPECT_FALSE(r.actions.power(action).fallback.empty());
    const auto dns = r.actions.dns_flush();
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->best_effort, r.dns_best_effort);
    EXPECT_EQ(r.actions.temp_cleanup().has_value(), r.cleans_temp);
    EXPECT_EQ(without_sudo(r.actions.docker_restart().front()).front(), r.docker_first);
  }
}

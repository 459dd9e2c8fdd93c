#include "platforms/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace sp = tamber::subprocess;
using namespace std::chrono_literals;

TEST(Subprocess, ExitCodeOutputsAndInput) {
  auto done = sp::run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = std::string("hello")});
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.out, "hello");
  EXPECT_EQ(done.err, "err\n");
}

TEST(Subprocess, StdinIsDevNullUnlessFed) {
  auto done = sp::run({"sh", "-c", "cat; echo done"}, {.timeout = 5s});
  EXPECT_EQ(done.out, "done\n");
}

TEST(Subprocess, MissingProgramIsDistinctFromFailure) {
  EXPECT_THROW(sp::run({"definitely-not-a-program-tamberline"}), sp::ProgramNotFound);
  EXPECT_THROW(sp::run({"/nonexistent/prog"}), sp::ProgramNotFound);
  EXPECT_EQ(sp::run({"false"}).exit_code, 1);
}

TEST(Subprocess, EnvironmentIsExactlyTheOneGiven) {
  auto done = sp::run({"/usr/bin/env"}, {.env = sp::Environment{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(done.out, "ONLY=this\nPATH=/usr/bin:/bin\n");
}

TEST(Subprocess, TimeoutKillsTheWholeProcessGroup) {
  tamber::testing::TempDir dir;
  const std::string pidfile = dir / "grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  try {
    sp::run({"sh", "-c", "sleep 60 & echo $! > " + pidfile + "; echo started; wait"}, {.timeout = 500ms});
    FAIL() << "no timeout";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_EQ(e.out, "started\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t grandchild = std::stoi(tamber::testing::read_file(pidfile));
  // The grandchild was in the group and got SIGKILL; it may linger as a zombie of init briefly.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) {
      std::string stat = tamber::testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
      gone = stat.empty() || stat.find(") Z") != std::string::npos;
    }
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Subprocess, WhichHonoursGivenPath) {
  sp::Environment env{{"PATH", "/nonexistent"}};
  EXPECT_FALSE(sp::which("sh", &env));
  EXPECT_TRUE(sp::which("sh"));
}

TEST(Subprocess, TimeoutCanLeaveAnInstallerRunning) {
  tamber::testing::TempDir dir;
  const std::string done = dir / "done";
  sp::Options options;
  options.timeout = 200ms;
  options.leave_running_on_timeout = true;
  // Writes more than a pipe holds after the limit: the drain keeps it from blocking.
  EXPECT_THROW(sp::run({"sh", "-c", "sleep 0.6; head -c 200000 /dev/zero; echo ok > '" + done + "'"}, options), sp::TimeoutExpired);
  EXPECT_FALSE(std::filesystem::exists(done));
  for (int i = 0; i < 100 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(done));
}

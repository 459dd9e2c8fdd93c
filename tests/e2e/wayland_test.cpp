// Screen capture in a Wayland session: a headless sway of a user made for the test (sway will
// not run as root), pictures through grim, outputs from a stand-in hyprctl when one is on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platforms/screen_capture.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "support/user_session.hpp"

using namespace tamber;
using namespace tamber::testing;
namespace capture = tamber::platforms::capture;

namespace {

// The picture grim itself prints, as 0xRRGGBB at (x, y).
unsigned long grim_pixel(int x, int y) {
  const auto ppm = subprocess::run({"grim", "-t", "ppm", "-"}).out;
  std::size_t at = 0;
  int fields[3] = {0, 0, 0};
  at = ppm.find('\n') + 1;
  for (int& f : fields) {
    while (ppm[at] == ' ' || ppm[at] == '\n') ++at;
    while (std::isdigit(static_cast<unsigned char>(ppm[at]))) f = f * 10 + (ppm[at++] - '0');
  }
  const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + at + 1) + (static_cast<std::size_t>(y) * fields[0] + x) * 3;
  return (static_cast<unsigned long>(p[0]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[2];
}

unsigned long pixel(const capture::Frame& f, int x, int y) {
  const auto* p = f.pixels + static_cast<std::ptrdiff_t>(y) * f.stride + x * 4;
  return (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[0];
}

}  // namespace

TEST(WaylandCapture, PicturesThroughGrimOfTheWholeScreenOrOneNamedOutput) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  if (!subprocess::which("sway") || !subprocess::which("grim")) GTEST_SKIP() << "needs sway and grim";
  TestUser user;
  ASSERT_TRUE(user.created);
  TempDir dir;
  const std::string runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), user.account.credentials.uid, user.account.credentials.gid), 0);
  ::chmod(runtime.c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  ChildProcess sway({*subprocess::which("runuser"), "-u", user.name, "--", "env", "XDG_RUNTIME_DIR=" + runtime, "WLR_BACKENDS=headless",
                     "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c", "/dev/null"},
                    {}, dir / "sway.log");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtime + "/wayland-1"); }, std::chrono::seconds(15)))
      << sway.log() << subprocess::run({"ls", "-la", runtime}).out;

  ScopedEnv wayland_display("WAYLAND_DISPLAY", "wayland-1");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv no_x("DISPLAY", nullptr);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  // Without hyprctl: the one stand-in monitor, and pictures of the whole screen.
  auto wayland = capture::open_screen_capture();
  const auto fallback = wayland->get_monitors();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].to_json(), json::parse(R"({"index":1,"name":"Monitor 1","primary":true,"width":1920,"height":1080,"left":0,"top":0})"));
  const auto whole = wayland->grab(capture::Selector{});
  ASSERT_EQ(whole.width, 1280);
  ASSERT_EQ(whole.height, 720);
  EXPECT_EQ(pixel(whole, 640, 360), grim_pixel(640, 360));

  // With the compositor's list: its outputs, and a picture of the one asked for; an output that
  // is not there is a clear failure.
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin + "/hyprctl",
             "#!/bin/sh\necho '[{\"name\":\"HEADLESS-1\",\"focused\":true,\"width\":1280,\"height\":720,\"x\":0,\"y\":0},"
             "{\"name\":\"GONE-2\",\"width\":800,\"height\":600,\"x\":1280,\"y\":0}]'\n");
  ::chmod((bin + "/hyprctl").c_str(), 0755);
  ScopedEnv with_hyprctl("PATH", (bin + ":" + path).c_str());
  const auto outputs = wayland->get_monitors();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].name, "HEADLESS-1");
  EXPECT_TRUE(outputs[0].primary);
  EXPECT_EQ(outputs[1].left, 1280);
  const auto one = wayland->grab(capture::Selector{false, 1});
  EXPECT_EQ(one.width, 1280);
  EXPECT_EQ(pixel(one, 10, 10), grim_pixel(10, 10));
  try {
    wayland->grab(capture::Selector{false, 2});
    ADD_FAILURE() << "a picture of an output that is not there";
  } catch (const capture::CaptureUnavailable& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Screen capture failed: ", 0), 0u) << e.what();
  }
  sway.signal(SIGTERM);
  sway.wait(std::chrono::seconds(5));
}

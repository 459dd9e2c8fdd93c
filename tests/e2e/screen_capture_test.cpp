// Screen capture on a real X server (Xvfb) with two monitors defined through RandR, colours
// painted by the test as an ordinary X client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platforms/process.hpp"
#include "platforms/screen_capture.hpp"
#include "support/harness.hpp"
#include "support/user_session.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with what the headers above define.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using namespace tamber;
using namespace tamber::testing;
namespace capture = tamber::platforms::capture;

namespace {

// An Xvfb of its own, and a connection that holds the monitors it defines (RandR drops a
// client's monitors when that client goes).
struct Display2 {
  TempDir dir;
  int number = 60 + ::getpid() % 200;
  std::unique_ptr<ChildProcess> server;
  Display* display = nullptr;

  Display2() {
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{*subprocess::which("Xvfb"), ":" + std::to_string(number), "-screen", "0", "2560x1080x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir / "xvfb.log");
    eventually([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)); }, std::chrono::seconds(10));
    display = XOpenDisplay(name().c_str());
    if (!display) return;
    add_monitor("left", 0);
    add_monitor("right", 1280);
    XSync(display, False);
  }
  ~Display2() {
    if (display) XCloseDisplay(display);
    server->signal(SIGTERM);
    server->wait(std::chrono::seconds(5));
  }
  std::string name() const { return ":" + std::to_string(number); }

  void add_monitor(const char* label, int left) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display, 0);
    m->name = XInternAtom(display, label, False);
    m->x = left;
    m->y = 0;
    m->width = 1280;
    m->height = 1080;
    m->mwidth = 338;
    m->mheight = 285;
    XRRSetMonitor(display, DefaultRootWindow(display), m);
    XRRFreeMonitors(m);
  }

  void paint(unsigned long rgb, int x, int y, int w, int h) {
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, DefaultRootWindow(display), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(display, gc);
    XSync(display, False);
  }
};

// The colour at (x, y) of a frame as 0xRRGGBB.
unsigned long pixel(const capture::Frame& f, int x, int y) {
  const auto* p = f.pixels + static_cast<std::ptrdiff_t>(y) * f.stride + x * 4;
  return (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[0];
}

struct ScopedDisplayEnv {
  std::string old;
  bool had = false;
  explicit ScopedDisplayEnv(const std::string& value) {
    if (const char* v = std::getenv("DISPLAY")) old = v, had = true;
    ::setenv("DISPLAY", value.c_str(), 1);
  }
  ~ScopedDisplayEnv() {
    if (had) ::setenv("DISPLAY", old.c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
};

}  // namespace

TEST(ScreenCapture, MonitorsFromRandrAndPicturesAtTheirOffsets) {
  if (!subprocess::which("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  Display2 x;
  ASSERT_NE(x.display, nullptr) << x.server->log();
  x.paint(0x336699, 100, 200, 50, 40);          // on the left monitor
  x.paint(0xCC3311, 1280 + 100, 200, 50, 40);   // the same place on the right one
  ScopedDisplayEnv env(x.name());
  auto screen = capture::open_screen_capture();

  const auto monitors = screen->get_monitors();
  ASSERT_GE(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].to_json(), json::parse(R"({"index":1,"name":"Monitor 1","primary":true,"width":1280,"height":1080,"left":0,"top":0})"));
  EXPECT_EQ(monitors[1].to_json(), json::parse(R"({"index":2,"name":"Monitor 2","primary":false,"width":1280,"height":1080,"left":1280,"top":0})"));
  EXPECT_EQ(screen->current_monitor(), 1);

  struct Case {
    json selector;
    int width, left;
    unsigned long at_100_200;
  };
  const std::vector<Case> cases = {
      {2, 1280, 1280, 0xCC3311},        {"2", 1280, 1280, 0xCC3311}, {1, 1280, 0, 0x336699},
      {0, 1280, 0, 0x336699},           {7, 1280, 0, 0x336699},      {nullptr, 1280, 0, 0x336699},
      {"all", 2560, 0, 0x336699},
  };
  for (const auto& c : cases) {
    const auto frame = screen->grab(capture::parse_selector(c.selector));
    EXPECT_EQ(frame.width, c.width) << c.selector;
    EXPECT_EQ(frame.height, 1080) << c.selector;
    EXPECT_EQ(frame.left, c.left) << c.selector;
    EXPECT_EQ(pixel(frame, 100, 200), c.at_100_200) << c.selector;
    EXPECT_EQ(pixel(frame, 10, 10), 0u) << c.selector;
  }
  EXPECT_EQ(pixel(screen->grab(capture::parse_selector("all")), 1380, 200), 0xCC3311u);

  // The current monitor switches while another thread grabs: each picture is whole, of one
  // monitor or the other.
  std::atomic<bool> stop{false};
  std::atomic<int> grabbed{0}, wrong{0};
  std::thread grabber([&] {
    while (!stop) {
      const auto frame = screen->grab(capture::Selector{});
      const auto colour = pixel(frame, 100, 200);
      if (frame.width != 1280 || (colour != 0x336699 && colour != 0xCC3311)) ++wrong;
      ++grabbed;
    }
  });
  for (int i = 0; i < 50; ++i) {
    screen->switch_monitor(capture::parse_selector(i % 2 ? 1 : 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  grabber.join();
  EXPECT_GT(grabbed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  screen->switch_monitor(capture::parse_selector(2));
  EXPECT_EQ(pixel(screen->grab(capture::Selector{}), 100, 200), 0xCC3311u);
}

TEST(ScreenCapture, NoDisplayIsAClearError) {
  ScopedDisplayEnv env(":4999");
  try {
    capture::open_screen_capture();
    FAIL() << "a capture opened without a display";
  } catch (const capture::CaptureUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open the X display"), std::string::npos) << e.what();
  }
}

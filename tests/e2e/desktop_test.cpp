// Screen capture and input on a real X server (Xvfb) with two monitors defined through RandR;
// the test paints colours and records events as an ordinary X client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platforms/process.hpp"
#include "platforms/screen_capture.hpp"
#include "user_agent/input_service.hpp"
#include "support/captured_log.hpp"
#include "support/harness.hpp"
#include "support/user_session.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with what the headers above define.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

using namespace tamber;
using namespace tamber::testing;
namespace capture = tamber::platforms::capture;

namespace {

// An Xvfb of its own, and a connection that holds the monitors it defines (RandR drops a
// client's monitors when that client goes).
struct Display2 {
  XvfbServer server{60, "2560x1080x24"};
  Display* display = nullptr;

  Display2() {
    display = XOpenDisplay(name().c_str());
    if (!display) return;
    add_monitor("left", 0);
    add_monitor("right", 1280);
    XSync(display, False);
  }
  ~Display2() {
    if (display) XCloseDisplay(display);
  }
  std::string name() const { return server.name(); }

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
  ASSERT_NE(x.display, nullptr) << x.server.log();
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

namespace {

// A window over the left monitor that records the pointer and key events it gets.
struct Recorder {
  Display* display;
  Window window;
  explicit Recorder(Display* d) : display(d) {
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1280, 1080, 0, 0, 0);
    XSelectInput(display, window, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display, window);
    XEvent e;
    do XNextEvent(display, &e);
    while (e.type != MapNotify);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
  }
  // Key events as "+keysym"/"-keysym" (the level shift picks), buttons as "b1+@x,y"/"b1-".
  std::vector<std::string> take(std::size_t at_least) {
    std::vector<std::string> seen;
    eventually(
        [&] {
          while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == MappingNotify) {
              XRefreshKeyboardMapping(&e.xmapping);
            } else if (e.type == KeyPress || e.type == KeyRelease) {
              const KeySym sym = XLookupKeysym(&e.xkey, (e.xkey.state & ShiftMask) ? 1 : 0);
              seen.push_back(std::string(e.type == KeyPress ? "+" : "-") + std::to_string(sym));
            } else if (e.type == ButtonPress || e.type == ButtonRelease) {
              seen.push_back("b" + std::to_string(e.xbutton.button) + (e.type == ButtonPress ? "+" : "-") + "@" +
                             std::to_string(e.xbutton.x_root) + "," + std::to_string(e.xbutton.y_root));
            }
          }
          return seen.size() >= at_least;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(5));
    return seen;
  }
  // Only the presses, as keysyms.
  static std::vector<std::string> presses(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e[0] == '+') out.push_back(e.substr(1));
    return out;
  }
};

std::pair<int, int> pointer_of(Display* d) {
  Window root, child;
  int x = 0, y = 0, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

std::vector<KeySym> keymap_of(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> all(map, map + (max - min + 1) * per);
  XFree(map);
  return all;
}

std::string sym(KeySym s) { return std::to_string(s); }

}  // namespace

TEST(Input, PointerKeysUnicodeAndShortcutsReachAnXClientAndNothingStaysPressed) {
  if (!subprocess::which("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  Display2 x;
  ASSERT_NE(x.display, nullptr) << x.server.log();
  Recorder recorder(x.display);
  const auto keymap_before = keymap_of(x.display);
  CapturedLog log;
  ScopedDisplayEnv env(x.name());
  user_agent::InputService input(platforms::input::open_input());

  // A full click where it was sent; an unknown button is the left one.
  input.handle_input_data(R"([{"type":"mouse","action":"move","x":200,"y":150},
                              {"type":"mouse","action":"click","x":200,"y":150,"button":"back","pressed":true},
                              {"type":"mouse","action":"click","x":200,"y":150,"button":"back","pressed":false},
                              {"type":"mouse","action":"click","x":210,"y":160,"button":"right"},
                              {"type":"mouse","action":"click","x":210,"y":160,"button":"right","pressed":false}])");
  EXPECT_EQ(recorder.take(4), (std::vector<std::string>{"b1+@200,150", "b1-@200,150", "b3+@210,160", "b3-@210,160"}));
  const auto located = subprocess::run({"xdotool", "getmouselocation", "--shell"});
  EXPECT_NE(located.out.find("X=210\nY=160"), std::string::npos) << located.out;

  // Text, Latin, shifted and beyond the keyboard map; shortcuts pressed and released in order.
  input.handle_input_data(R"({"type":"keyboard","action":"type","text":"aA\u00e9\u20ac\ud83d\ude00"})");
  // Twelve events: a, shift+A (four), é, € and 😀, each pressed and released.
  auto typed = Recorder::presses(recorder.take(12));
  EXPECT_EQ(typed, (std::vector<std::string>{sym(XK_a), sym(XK_Shift_L), sym(XK_A), sym(XK_eacute), sym(0x10020ac),
                                             sym(0x101f600)}));
  input.handle_input_data(R"({"type":"keyboard","action":"shortcut","shortcut":"ctrl+alt+delete"})");
  EXPECT_EQ(recorder.take(6), (std::vector<std::string>{"+" + sym(XK_Control_L), "+" + sym(XK_Alt_L), "+" + sym(XK_Delete),
                                                        "-" + sym(XK_Delete), "-" + sym(XK_Alt_L), "-" + sym(XK_Control_L)}));
  // "press" of one character types it; its "release" does nothing; unknown names are skipped.
  input.handle_input_data(R"([{"type":"keyboard","action":"press","key":"z"},{"type":"keyboard","action":"release","key":"z"},
                              {"type":"keyboard","action":"press","key":"no_such_key"},
                              {"type":"keyboard","action":"press","key":"Return"},{"type":"keyboard","action":"release","key":"return"}])");
  EXPECT_EQ(recorder.take(4), (std::vector<std::string>{"+" + sym(XK_z), "-" + sym(XK_z), "+" + sym(XK_Return), "-" + sym(XK_Return)}));

  // Too much text is refused whole, not half typed.
  json huge = {{"type", "keyboard"}, {"action", "type"}, {"text", std::string(1 << 20, 'q')}};
  input.handle_input_event(huge);
  // The operator is a peer on the network: events nested 300,000 deep are refused unread.
  input.handle_input_data(std::string(300000, '[') + R"({"type":"keyboard","action":"press","key":"q"})" + std::string(300000, ']'));

  // Held at the session's end: let go of. The keyboard map is as it was.
  input.handle_input_data(R"([{"type":"keyboard","action":"press","key":"shift"},{"type":"mouse","action":"click","x":5,"y":5}])");
  input.end();
  // Shift down, the button down, then both let go.
  const auto last = recorder.take(4);
  EXPECT_EQ(std::count(last.begin(), last.end(), "+" + sym(XK_q)), 0) << "no part of the refused text was typed";
  EXPECT_NE(std::find(last.begin(), last.end(), "-" + sym(XK_Shift_L)), last.end());
  EXPECT_NE(std::find(last.begin(), last.end(), "b1-@5,5"), last.end());
  EXPECT_EQ(keymap_of(x.display), keymap_before);

  // What was typed never reaches a log line; what was done does.
  input.handle_input_data(R"({"type":"keyboard","action":"type","text":"typed-canary"})");
  input.handle_input_data(R"({"type":"clipboard","action":"paste_as_keys","text":"pasted-canary"})");
  input.handle_input_data(R"({"type":"keyboard","action":"shortcut","shortcut":"ctrl+shortcut-canary"})");
  input.end();
  EXPECT_TRUE(log.has("Pasting as keystrokes: 13 characters")) << log.lines.str();
  for (const char* canary : {"typed-canary", "pasted-canary", "shortcut-canary", "\u20ac", "no_such_key"})
    EXPECT_FALSE(log.has(canary)) << canary << "\n" << log.lines.str();
}

TEST(Input, PositionsInTheOperatorsPictureLandOnTheMonitorTheyShow) {
  if (!subprocess::which("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  Display2 x;
  ASSERT_NE(x.display, nullptr) << x.server.log();
  ScopedDisplayEnv env(x.name());
  // The right monitor (1280x1080 at 1280,0) seen as a video scaled to 0.8: 1024x864.
  user_agent::InputService input(platforms::input::open_input(), user_agent::monitor_mapper(1280, 0, 1280, 1080, 1024, 864));
  struct Case {
    double vx, vy;
    int x, y;
  };
  for (const auto& c : std::vector<Case>{{512, 432, 1920, 540}, {0, 0, 1280, 0}, {1023, 863, 2559, 1079}, {5000, -40, 2559, 0}}) {
    json move = {{"type", "mouse"}, {"action", "move"}, {"x", c.vx}, {"y", c.vy}};
    input.handle_input_event(move);
    // The injector's connection is not this one: the server takes its request in its own time.
    const std::pair<int, int> expected{c.x, c.y};
    eventually([&] { return pointer_of(x.display) == expected; }, std::chrono::seconds(2), std::chrono::milliseconds(2));
    EXPECT_EQ(pointer_of(x.display), expected) << c.vx << "," << c.vy;
  }
}

TEST(Clipboard, SetHereReadByXclipAndTheOtherWayRound) {
  if (!subprocess::which("Xvfb") || !subprocess::which("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
  Display2 x;
  ASSERT_NE(x.display, nullptr) << x.server.log();
  ScopedDisplayEnv env(x.name());
  user_agent::InputService input(platforms::input::open_input(), {}, platforms::clipboard::open_clipboard());
  const std::string text = "clipboard-canary \u00e9\u20ac\xf0\x9f\x98\x80 " + std::string(300000, 'c');
  CapturedLog log;

  json set = {{"type", "clipboard"}, {"action", "set"}, {"text", text}};
  input.handle_input_event(set);
  subprocess::Options read;
  read.timeout = std::chrono::seconds(10);
  std::string pasted;
  eventually([&] {
    pasted = subprocess::run({"xclip", "-selection", "clipboard", "-o"}, read).out;
    return pasted == text;
  }, std::chrono::seconds(5));
  EXPECT_EQ(pasted.size(), text.size());
  EXPECT_TRUE(pasted == text);
  EXPECT_EQ(input.get_clipboard(), text) << "our own text, read back";

  // Taken by another program: read from it.
  subprocess::Options write;
  write.input = "from xclip \u00fc";
  write.capture = false;
  subprocess::run({"xclip", "-selection", "clipboard", "-i"}, write);
  EXPECT_TRUE(eventually([&] { return input.get_clipboard() == std::optional<std::string>("from xclip \u00fc"); }, std::chrono::seconds(5)));

  // Refused: invalid UTF-8 and too much; the clipboard keeps what it had.
  input.set_clipboard(std::string("bad \xff\xfe bytes"));
  input.set_clipboard(std::string(16 * 1024 * 1024, 'z'));
  EXPECT_EQ(input.get_clipboard(), std::optional<std::string>("from xclip \u00fc"));
  for (const char* canary : {"clipboard-canary", "from xclip", "bad "}) EXPECT_FALSE(log.has(canary)) << canary;
}

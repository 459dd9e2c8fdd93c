// Input on an Xvfb of its own, as an X client sees it: the latency of one pointer move from the
// input service to the client's event (p50/p99 of N), and a burst of 1,000 key strokes sent at
// once until the client has them all.
// Usage: bench_input [moves=1000]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platforms/process.hpp"
#include "timing.hpp"
#include "xvfb.hpp"
#include "user_agent/input_service.hpp"

#include <X11/Xlib.h>

using namespace tamber;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for events of `type` until `count` have come; answers false after 10 s.
bool wait_events(Display* d, int type, int count) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  int seen = 0;
  while (seen < count) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == type) ++seen;
    }
    if (seen >= count) break;
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int moves = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (!subprocess::which("Xvfb")) return 2;
  bench::Xvfb xvfb(600);
  const std::string name = xvfb.name();

  Display* d = XOpenDisplay(name.c_str());
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, 0, 0);
  XSelectInput(d, w, PointerMotionMask | KeyPressMask | StructureNotifyMask);
  XMapWindow(d, w);
  wait_events(d, MapNotify, 1);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  auto service = std::make_unique<user_agent::InputService>(platforms::input::open_input());
  auto& input = *service;
  std::vector<double> us;
  for (int i = 0; i < moves; ++i) {
    json move = {{"type", "mouse"}, {"action", "move"}, {"x", 100 + i % 500}, {"y", 100 + (i * 7) % 500}};
    const auto t0 = Clock::now();
    input.handle_input_event(move);
    if (!wait_events(d, MotionNotify, 1)) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());

  json burst = json::array();
  for (int i = 0; i < 500; ++i) {
    burst.push_back(json{{"type", "keyboard"}, {"action", "press"}, {"key", "x"}});
    burst.push_back(json{{"type", "keyboard"}, {"action", "press"}, {"key", "enter"}});
    burst.push_back(json{{"type", "keyboard"}, {"action", "release"}, {"key", "enter"}});
  }
  const auto text = burst.dump();
  const double burst_ms = bench::time_ms([&] {
    input.handle_input_data(text);
    wait_events(d, KeyPress, 1000);
  });

  std::printf("pointer move -> client event, %d moves: p50 %.1f us, p99 %.1f us\n", moves, us[us.size() / 2],
              us[us.size() * 99 / 100]);
  std::printf("burst of 1,000 key strokes (one data-channel text) -> all seen by the client: %.1f ms (%.1f us each)\n", burst_ms,
              burst_ms * 1000 / 1000);
  service.reset();  // before its server goes
  XCloseDisplay(d);
  return 0;
}

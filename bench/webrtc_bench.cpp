// Remote control at 1920x1080 on Xvfb, end to end: the real service and user agent, signalling
// through the development server, headless Chromium as the operator. In one run: time to the
// first frame, paint-to-decoded latency, frames per second decoded by the browser and the user
// agent's CPU while the screen changes all the time; then, as the reference, the CPU of ffmpeg
// grabbing and encoding the same changing display (x11grab, libx264 ultrafast, zero latency).
//
//   tests/remote_control/in_netns.sh build/bench/bench_webrtc [seconds] [quality] [rounds]
//
// Root (a user is made for the run); needs Xvfb, chromium and the WebRTC module; ffmpeg for
// the reference.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "platforms/linux/procfs.hpp"
#include "support/browser.hpp"
#include "support/remote_operator.hpp"
#include "support/user_session.hpp"
#include "xvfb.hpp"

#include <X11/Xlib.h>

using namespace tamber;
using namespace tamber::testing;

namespace {

// Watches one pixel of the operator's video on every presented frame, with the wall-clock
// time it was seen.
const char* WATCHER = R"JS(
rc.watch = (x, y) => {
  rc.seen = [];
  const c = document.createElement('canvas');
  c.width = 1; c.height = 1;
  const g = c.getContext('2d', {willReadFrequently: true});
  const step = () => {
    g.drawImage(rc.video, x, y, 1, 1, 0, 0, 1, 1);
    const d = g.getImageData(0, 0, 1, 1).data;
    rc.seen.push({t: performance.timeOrigin + performance.now(), rgb: [d[0], d[1], d[2]]});
    if (rc.seen.length > 4000) rc.seen.splice(0, 2000);
    rc.video.requestVideoFrameCallback(step);
  };
  rc.video.requestVideoFrameCallback(step);
  return true;
};
rc.seenAfter = (r, g, b, after) => {
  const e = rc.seen.find(s => s.t >= after && Math.abs(s.rgb[0] - r) < 30 && Math.abs(s.rgb[1] - g) < 30 && Math.abs(s.rgb[2] - b) < 30);
  return e ? e.t : null;
};
rc.decoded = async () => {
  let n = 0;
  (await rc.pc.getStats()).forEach(r => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded; });
  return n;
};
true
)JS";

std::string fixed(double v, int digits) { return fmt::format("{:.{}f}", v, digits); }

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p / 100.0 * (sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long cpu_ticks(int pid) {
  const auto p = procfs::read_process(pid);
  return p ? static_cast<long>(p->cpu_ticks) : 0;
}

// Keeps the whole screen changing: bands that move every 1/60 s, as scrolling or video would.
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    stop();
    if (display_) XCloseDisplay(display_);
  }
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
      for (int step = 0; running_; ++step) {
        for (int band = 0; band < 8; ++band) {
          XSetForeground(display_, gc, ((step * 7 + band * 31) & 0xFF) << 16 | ((band * 40) & 0xFF) << 8 | ((step * 3) & 0xFF));
          XFillRectangle(display_, DefaultRootWindow(display_), gc, ((step * 16) + band * 240) % 1920, 0, 240, 1080);
        }
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
      }
      XFreeGC(display_, gc);
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void fill(unsigned long rgb) {
    GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, DefaultRootWindow(display_), gc, 0, 0, 1920, 1080);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

double cpu_seconds_of_children() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  const std::string quality = argc > 2 ? argv[2] : "high";
  const int rounds = argc > 3 ? std::max(5, std::atoi(argv[3])) : 40;
  if (::geteuid() != 0) {
    std::cerr << "run as root: a user is made for the run\n";
    return 2;
  }
  if (!Browser::program()) {
    std::cerr << "needs chromium\n";
    return 2;
  }
  bench::Xvfb xvfb(150);
  Painter painter(xvfb.name());
  if (!painter.ok()) {
    std::cerr << "the display did not open\n";
    return 1;
  }
  painter.fill(0x404040);
  TestUser user;
  RegisteredAgent a;
  a.start({}, service_environment(a, user, xvfb.name()));
  if (!a.agent->wait_for_log("Registered client session: 77", std::chrono::seconds(30))) {
    std::cerr << "no user agent registered\n" << a.agent->log();
    return 1;
  }
  const int ua = user_agents_of(user.account.credentials.uid).at(0).pid;
  Browser browser;
  browser.evaluate(operator_page());
  browser.evaluate(WATCHER);

  // Time to the first frame: from webrtc_start to a picture in the page.
  const auto t0 = std::chrono::steady_clock::now();
  connect_operator(a, browser, "rc", "bench", {{"video_quality", quality}});
  const json first = browser.evaluate("rc.firstFrame()");
  const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "quality " << quality << ": video " << first.value("width", 0) << "x" << first.value("height", 0)
            << " from a 1920x1080 screen\n";
  std::cout << "time to first frame (webrtc_start -> picture in the page): " << fixed(first_ms, 1) << " ms\n";

  // Paint-to-decoded latency: the whole screen in a new colour, until the page shows it.
  browser.evaluate("rc.watch(" + std::to_string(first.value("width", 2) / 2) + ", " +
                   std::to_string(first.value("height", 2) / 2) + ")");
  std::vector<double> latencies;
  const unsigned long colours[] = {0xE03020, 0x20C040, 0x2040E0, 0xE0E020, 0x20E0E0, 0xE020E0};
  for (int i = 0; i < rounds; ++i) {
    const unsigned long c = colours[i % 6];
    const double painted = wall_ms();
    painter.fill(c);
    const std::string probe = "rc.seenAfter(" + std::to_string(c >> 16) + "," + std::to_string((c >> 8) & 0xFF) + "," +
                              std::to_string(c & 0xFF) + "," + fixed(painted, 3) + ")";
    json seen;
    for (int wait = 0; wait < 300 && seen.is_null(); ++wait) {
      seen = browser.evaluate(probe);
      if (seen.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (seen.is_number()) latencies.push_back(seen.get<double>() - painted);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty())
    std::cout << "paint -> decoded and shown, " << latencies.size() << " of " << rounds << " changes seen: p50 "
              << fixed(percentile(latencies, 50), 1) << " ms, p99 " << fixed(percentile(latencies, 99), 1)
              << " ms\n";

  // Streaming a screen that changes all the time.
  painter.start();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double decoded_before = browser.evaluate("rc.decoded()").get<double>();
  const long ticks_before = cpu_ticks(ua);
  const auto s0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
  const long ticks = cpu_ticks(ua) - ticks_before;
  const double decoded = browser.evaluate("rc.decoded()").get<double>() - decoded_before;
  const double ua_cpu = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / span;
  std::cout << "streaming " << fixed(span, 1) << " s of a changing screen: " << fixed(decoded / span, 1)
            << " frames/s decoded by the browser; user agent CPU " << fixed(ua_cpu, 3) << " s per second ("
            << fixed(ua_cpu * 100, 1) << "% of a core)\n";
  a.server.send(a.id, webrtc("webrtc_stop", "bench"));
  a.server.messages("webrtc_stopped", 1, 30);

  // The reference, on the same display with the same painting.
  if (auto ffmpeg = subprocess::which("ffmpeg")) {
    for (const int rate : {30, 24}) {
      const double before = cpu_seconds_of_children();
      const auto r0 = std::chrono::steady_clock::now();
      subprocess::Options quiet;
      quiet.capture = false;
      subprocess::run({*ffmpeg, "-loglevel", "error", "-f", "x11grab", "-framerate", std::to_string(rate), "-video_size",
                       "1920x1080", "-i", xvfb.name(), "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
                       "ultrafast", "-tune", "zerolatency", "-f", "null", "-"},
                      quiet);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
      const double cpu = (cpu_seconds_of_children() - before) / took;
      std::cout << "reference: ffmpeg x11grab " << rate << " fps 1920x1080 + libx264 ultrafast zerolatency: CPU "
                << fixed(cpu, 3) << " s per second (" << fixed(cpu * 100, 1) << "% of a core)\n";
    }
  } else {
    std::cout << "reference: ffmpeg is not installed (apt-get install ffmpeg)\n";
  }
  painter.stop();
  return 0;
}

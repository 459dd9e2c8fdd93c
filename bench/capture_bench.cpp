// Screen capture at 1920x1080 on an Xvfb of its own: ms per frame through shared memory (what
// the agent does), beside XGetImage copying the same picture through the X connection, and
// beside `ffmpeg -f x11grab` reading the same display when ffmpeg is installed.
// Usage: bench_capture [frames=300]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platforms/process.hpp"
#include "platforms/screen_capture.hpp"
#include "timing.hpp"
#include "xvfb.hpp"

using namespace tamber;
namespace capture = tamber::platforms::capture;

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (!subprocess::which("Xvfb")) {
    std::fprintf(stderr, "bench_capture needs Xvfb\n");
    return 2;
  }
  bench::Xvfb xvfb(300);
  const std::string display = xvfb.name();

  auto screen = capture::open_screen_capture();
  screen->grab(capture::Selector{});
  std::vector<double> shm;
  for (int i = 0; i < frames; ++i) shm.push_back(bench::time_ms([&] { screen->grab(capture::Selector{}); }));

  Display* x = XOpenDisplay(display.c_str());
  std::vector<double> copied;
  for (int i = 0; i < frames; ++i)
    copied.push_back(bench::time_ms([&] {
      XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
      XDestroyImage(image);
    }));
  XCloseDisplay(x);

  std::printf("1920x1080, %d frames, median ms per frame\n", frames);
  std::printf("  shared memory (the agent)   %7.2f\n", bench::median(shm));
  std::printf("  XGetImage copy              %7.2f  (ratio %.2f)\n", bench::median(copied), bench::median(copied) / bench::median(shm));
  if (subprocess::which("ffmpeg")) {
    const double seconds = bench::time_s([&] {
      subprocess::run({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "1920x1080", "-i", display,
                       "-frames:v", std::to_string(frames), "-f", "null", "-"});
    });
    std::printf("  ffmpeg -f x11grab           %7.2f  (whole run / frames, start-up included)\n", seconds * 1000 / frames);
  } else {
    std::printf("  ffmpeg -f x11grab           (ffmpeg is not installed)\n");
  }
  screen.reset();  // before its server goes
  return 0;
}

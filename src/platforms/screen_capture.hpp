#pragma once
// The screen of the session a user agent runs in: its monitors, and pictures of one monitor or
// of the whole virtual screen, handed on in the display's own pixel layout (no conversion, no
// copy) for an encoder to take as they are.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/wire_json.hpp"

namespace tamber::platforms::capture {

struct Monitor {
  int index = 1;  // from 1
  std::string name;
  bool primary = false;
  int width = 0, height = 0;
  int left = 0, top = 0;
  json to_json() const;
};

// 32 bits a pixel: blue, green, red and an unused byte, rows `stride` bytes apart. The pixels
// belong to the capture and stay valid until its next grab.
struct Frame {
  int width = 0, height = 0;
  int stride = 0;
  const std::uint8_t* pixels = nullptr;
  int left = 0, top = 0;  // where it was taken in the virtual screen
};

struct CaptureUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A monitor selector: an index (a number or numeric text), "all" (the whole virtual screen), or
// null or blank text (the current monitor).
struct Selector {
  bool all = false;
  int index = 0;  // 0: the current monitor
};
Selector parse_selector(const json& value);
// The monitor a selector grabs from `count` monitors: 0 gives 1, an index out of range gives 1
// (logged as an error), no index gives the current one.
int resolve_index(const Selector& selector, int current, int count);

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Read afresh from the display (monitors come and go); grabs use the list read last. The
  // current monitor becomes the primary one the first time.
  virtual std::vector<Monitor> get_monitors() = 0;
  // Throws CaptureUnavailable when the display can't be read.
  virtual Frame grab(const Selector& selector) = 0;
  // Another thread may be grabbing meanwhile: the next grab takes the new monitor.
  void switch_monitor(const Selector& selector);
  int current_monitor() const { return current_.load(); }

 protected:
  std::atomic<int> current_{0};
};

// The capture of this session's display (X11 through shared memory); throws CaptureUnavailable
// when there is none to open.
std::unique_ptr<ScreenCapture> open_screen_capture();

}  // namespace tamber::platforms::capture

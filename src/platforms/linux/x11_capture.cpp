// X11 capture: the monitors from RandR, pixels through MIT shared memory into one segment per
// picture size, reused from frame to frame (no allocation per frame).
#include <sys/ipc.h>
#include <sys/shm.h>

#include <mutex>

#include "platforms/linux/wayland_capture.hpp"
#include "platforms/linux/x11_library.hpp"
#include "platforms/screen_capture.hpp"
#include "support/log.hpp"

namespace tamber::platforms::capture {
namespace {

using linux_::x11;
using linux_::x_errors;
using linux_::count_error;

spdlog::logger& logger() { return log::channel("platforms.linux.x11_capture"); }


// One shared-memory picture of a given size, attached to the display.
struct ShmImage {
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  int width = 0, height = 0;
};

class X11Capture final : public ScreenCapture {
 public:
  explicit X11Capture(Display* display) : display_(display) {
    const auto& x = x11();
    use_shm_ = x.shm_query && x.shm_create_image && x.shm_attach && x.shm_detach && x.shm_get_image && x.shm_query(display_);
    if (!use_shm_) logger().info("No shared-memory extension on this display: pictures are copied through the X connection");
  }

  ~X11Capture() override {
    std::lock_guard guard(lock_);
    release_image();
    if (copied_) XDestroyImage(copied_);
    x11().close_display(display_);
  }

  std::vector<Monitor> get_monitors() override {
    std::lock_guard guard(lock_);
    monitors_ = read_monitors();
    if (current_ == 0 && !monitors_.empty()) current_ = 1;
    return monitors_;
  }

  Frame grab(const Selector& selector) override {
    std::lock_guard guard(lock_);
    // The list as last read: a frame costs no RandR request and no allocation.
    if (monitors_.empty()) monitors_ = read_monitors();
    const auto& monitors = monitors_;
    int left = 0, top = 0, width = 0, height = 0;
    if (selector.all || monitors.empty()) {
      std::tie(width, height) = screen_size();
    } else {
      const auto& m = monitors[static_cast<std::size_t>(resolve_index(selector, current_, static_cast<int>(monitors.size())) - 1)];
      left = m.left, top = m.top, width = m.width, height = m.height;
    }
    if (width <= 0 || height <= 0) throw CaptureUnavailable("the display reports no screen area");
    return use_shm_ ? grab_shm(left, top, width, height) : grab_copy(left, top, width, height);
  }

 private:
  std::pair<int, int> screen_size() {
    XWindowAttributes attributes{};
    x11().get_window_attributes(display_, DefaultRootWindow(display_), &attributes);
    return {attributes.width, attributes.height};
  }

  std::vector<Monitor> read_monitors() {
    std::vector<Monitor> list;
    const auto& x = x11();
    int count = 0;
    XRRMonitorInfo* info = x.get_monitors ? x.get_monitors(display_, DefaultRootWindow(display_), True, &count) : nullptr;
    for (int i = 0; i < count; ++i) {
      Monitor m;
      m.index = i + 1;
      m.name = "Monitor " + std::to_string(i + 1);
      m.primary = i == 0;
      m.left = info[i].x;
      m.top = info[i].y;
      m.width = info[i].width;
      m.height = info[i].height;
      list.push_back(m);
    }
    if (info) x.free_monitors(info);
    if (list.empty()) {
      // Without RandR the screen is one monitor.
      Monitor m;
      m.name = "Monitor 1";
      m.primary = true;
      std::tie(m.width, m.height) = screen_size();
      list.push_back(m);
    }
    return list;
  }

  Frame grab_shm(int left, int top, int width, int height) {
    const auto& x = x11();
    if (!shm_.image || shm_.width != width || shm_.height != height) {
      release_image();
      if (!attach_image(width, height)) {
        use_shm_ = false;
        logger().info("Shared memory could not be attached to the display: pictures are copied through the X connection");
        return grab_copy(left, top, width, height);
      }
    }
    const int before = x_errors.load();
    if (!x.shm_get_image(display_, DefaultRootWindow(display_), shm_.image, left, top, AllPlanes) || x_errors.load() != before)
      throw CaptureUnavailable("the display refused the picture request");
    return frame_of(shm_.image, left, top);
  }

  bool attach_image(int width, int height) {
    const auto& x = x11();
    const int screen = DefaultScreen(display_);
    XImage* image = x.shm_create_image(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                                       ZPixmap, nullptr, &shm_.segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return false;
    if (image->bits_per_pixel != 32) {
      XDestroyImage(image);
      throw CaptureUnavailable("the display has " + std::to_string(image->bits_per_pixel) + " bits a pixel; 32 are needed");
    }
    shm_.segment.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height), IPC_CREAT | 0600);
    if (shm_.segment.shmid < 0) {
      XDestroyImage(image);
      return false;
    }
    shm_.segment.shmaddr = image->data = static_cast<char*>(::shmat(shm_.segment.shmid, nullptr, 0));
    shm_.segment.readOnly = False;
    auto* previous = x.set_error_handler(count_error);
    const int before = x_errors.load();
    const bool attached = x.shm_attach(display_, &shm_.segment) && (x.sync(display_, False), x_errors.load() == before);
    x.set_error_handler(previous);
    // Marked for removal now: the segment goes when both sides detach, even if this process dies.
    ::shmctl(shm_.segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
      ::shmdt(shm_.segment.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      shm_ = {};
      return false;
    }
    shm_.image = image;
    shm_.width = width;
    shm_.height = height;
    return true;
  }

  void release_image() {
    if (!shm_.image) return;
    x11().shm_detach(display_, &shm_.segment);
    x11().sync(display_, False);
    ::shmdt(shm_.segment.shmaddr);
    shm_.image->data = nullptr;
    XDestroyImage(shm_.image);
    shm_ = {};
  }

  Frame grab_copy(int left, int top, int width, int height) {
    if (copied_) XDestroyImage(copied_);
    copied_ = x11().get_image(display_, DefaultRootWindow(display_), left, top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!copied_) throw CaptureUnavailable("the display refused the picture request");
    if (copied_->bits_per_pixel != 32) throw CaptureUnavailable("the display does not have 32 bits a pixel");
    return frame_of(copied_, left, top);
  }

  static Frame frame_of(XImage* image, int left, int top) {
    Frame f;
    f.width = image->width;
    f.height = image->height;
    f.stride = image->bytes_per_line;
    f.pixels = reinterpret_cast<const std::uint8_t*>(image->data);
    f.left = left;
    f.top = top;
    return f;
  }

  std::mutex lock_;  // one X connection: one request at a time
  Display* display_;
  bool use_shm_ = false;
  ShmImage shm_;
  XImage* copied_ = nullptr;
  std::vector<Monitor> monitors_;  // as get_monitors() last read them
};

}  // namespace

std::unique_ptr<ScreenCapture> open_screen_capture() {
  if (wayland_session()) {
    try {
      auto wayland = open_wayland_capture();
      logger().debug("Detected Wayland session, using Wayland screen capture");
      return wayland;
    } catch (const std::exception& e) {
      logger().warn("Wayland screen capture is not available ({}): trying X11", e.what());
    }
  } else {
    logger().debug("Detected X11 session, using cross-platform screen capture");
  }
  const auto& x = x11();
  if (!x.loaded) throw CaptureUnavailable(x.problem);
  Display* display = x.open_display(nullptr);
  if (!display) throw CaptureUnavailable("cannot open the X display (DISPLAY is not set or not reachable)");
  return std::make_unique<X11Capture>(display);
}

}  // namespace tamber::platforms::capture

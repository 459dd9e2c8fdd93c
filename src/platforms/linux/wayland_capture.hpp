#pragma once
#include <memory>

#include "platforms/screen_capture.hpp"

namespace tamber::platforms::capture {

// XDG_SESSION_TYPE is "wayland" (any case), or WAYLAND_DISPLAY is set.
bool wayland_session();
// Throws CaptureUnavailable when grim is missing or broken.
std::unique_ptr<ScreenCapture> open_wayland_capture();

}  // namespace tamber::platforms::capture

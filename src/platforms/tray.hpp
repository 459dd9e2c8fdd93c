#pragma once
// A tray icon in a user's session: its picture, title and menu (platforms/tray_model.hpp), put on
// the desktop by each system's own tray. The user agent makes one through its platform
// (AbstractPlatform::create_tray) and runs it on a thread of its own.
#include <memory>
#include <string>

#include "platforms/tray_model.hpp"

namespace tamber::platforms::tray {

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon and serves its menu until stop(); blocks its thread that long. True when it
  // ran, false when it could not start.
  virtual bool start() = 0;
  // Removes the icon and ends start(); from any thread.
  virtual void stop() = 0;
};

}  // namespace tamber::platforms::tray

#pragma once
// The X libraries, opened when first needed (a capture, an input injector), so that the service
// on a machine without X needs none of them; their headers only describe the calls.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <string>

namespace tamber::platforms::linux_ {

struct X11 {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XGetWindowAttributes) get_window_attributes = nullptr;
  decltype(&XGetImage) get_image = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XFlush) flush = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XSetErrorHandler) set_error_handler = nullptr;
  decltype(&XKeysymToKeycode) keysym_to_keycode = nullptr;
  decltype(&XGetKeyboardMapping) get_keyboard_mapping = nullptr;
  decltype(&XChangeKeyboardMapping) change_keyboard_mapping = nullptr;
  decltype(&XDisplayKeycodes) display_keycodes = nullptr;
  decltype(&XShmQueryExtension) shm_query = nullptr;
  decltype(&XShmCreateImage) shm_create_image = nullptr;
  decltype(&XShmAttach) shm_attach = nullptr;
  decltype(&XShmDetach) shm_detach = nullptr;
  decltype(&XShmGetImage) shm_get_image = nullptr;
  decltype(&XRRGetMonitors) get_monitors = nullptr;
  decltype(&XRRFreeMonitors) free_monitors = nullptr;
  decltype(&XTestFakeMotionEvent) fake_motion = nullptr;
  decltype(&XTestFakeButtonEvent) fake_button = nullptr;
  decltype(&XTestFakeKeyEvent) fake_key = nullptr;
  void* xlib = nullptr;  // the library itself, for calls looked up where they are used
  bool loaded = false;  // the core calls are there
  std::string problem;  // why not
};
const X11& x11();

// X reports request errors through a handler; the default one ends the process. This one
// counts them, so that a request that failed (an attach over a remote link) can fall back.
extern std::atomic<int> x_errors;
int count_error(Display*, XErrorEvent*);

}  // namespace tamber::platforms::linux_

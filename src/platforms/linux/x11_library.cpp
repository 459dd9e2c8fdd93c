#include "platforms/linux/x11_library.hpp"

#include <dlfcn.h>

namespace tamber::platforms::linux_ {
namespace {

template <typename F>
void bind(void* library, const char* name, F& slot) {
  slot = library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
}

}  // namespace

std::atomic<int> x_errors{0};

int count_error(Display*, XErrorEvent*) {
  ++x_errors;
  return 0;
}

const X11& x11() {
  static const X11 api = [] {
    X11 x;
    void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xext = ::dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xrandr = ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
    void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xlib) {
      x.problem = "the X11 library (libX11.so.6) is not installed";
      return x;
    }
    x.xlib = xlib;
    bind(xlib, "XOpenDisplay", x.open_display);
    bind(xlib, "XCloseDisplay", x.close_display);
    bind(xlib, "XGetWindowAttributes", x.get_window_attributes);
    bind(xlib, "XGetImage", x.get_image);
    bind(xlib, "XSync", x.sync);
    bind(xlib, "XFlush", x.flush);
    bind(xlib, "XFree", x.free);
    bind(xlib, "XSetErrorHandler", x.set_error_handler);
    bind(xlib, "XKeysymToKeycode", x.keysym_to_keycode);
    bind(xlib, "XGetKeyboardMapping", x.get_keyboard_mapping);
    bind(xlib, "XChangeKeyboardMapping", x.change_keyboard_mapping);
    bind(xlib, "XDisplayKeycodes", x.display_keycodes);
    bind(xext, "XShmQueryExtension", x.shm_query);
    bind(xext, "XShmCreateImage", x.shm_create_image);
    bind(xext, "XShmAttach", x.shm_attach);
    bind(xext, "XShmDetach", x.shm_detach);
    bind(xext, "XShmGetImage", x.shm_get_image);
    bind(xrandr, "XRRGetMonitors", x.get_monitors);
    bind(xrandr, "XRRFreeMonitors", x.free_monitors);
    bind(xtst, "XTestFakeMotionEvent", x.fake_motion);
    bind(xtst, "XTestFakeButtonEvent", x.fake_button);
    bind(xtst, "XTestFakeKeyEvent", x.fake_key);
    x.loaded = x.open_display && x.close_display && x.get_window_attributes && x.get_image && x.sync && x.flush && x.free &&
               x.set_error_handler;
    if (!x.loaded) x.problem = "the X11 library lacks calls the agent needs";
    // Request errors are counted, never fatal (the default handler ends the process).
    else x.set_error_handler(count_error);
    return x;
  }();
  return api;
}

}  // namespace tamber::platforms::linux_

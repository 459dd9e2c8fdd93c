// The X11 clipboard: a window of our own owns the CLIPBOARD selection and answers other
// programs' requests on a thread of its own; reading asks the current owner to convert the
// selection to UTF-8 text into a property of that window.
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platforms/clipboard.hpp"
#include "platforms/linux/x11_library.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tamber::platforms::clipboard {
namespace {

using linux_::x11;

spdlog::logger& logger() { return log::channel("platforms.linux.x11_clipboard"); }

// The calls beyond those the capture and input need, looked up in the same library.
struct Calls {
  decltype(&XInternAtom) intern_atom;
  decltype(&XCreateSimpleWindow) create_window;
  decltype(&XDestroyWindow) destroy_window;
  decltype(&XSetSelectionOwner) set_owner;
  decltype(&XGetSelectionOwner) get_owner;
  decltype(&XConvertSelection) convert;
  decltype(&XChangeProperty) change_property;
  decltype(&XGetWindowProperty) get_property;
  decltype(&XDeleteProperty) delete_property;
  decltype(&XSendEvent) send_event;
  decltype(&XPending) pending;
  decltype(&XNextEvent) next_event;
  decltype(&XConnectionNumber) connection_number;
  decltype(&XSelectInput) select_input;
};

template <typename F>
F look_up(const char* name) {
  return reinterpret_cast<F>(::dlsym(x11().xlib, name));
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Display* display, const Calls& calls) : display_(display), c_(calls) {
    window_ = c_.create_window(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    c_.select_input(display_, window_, PropertyChangeMask);
    clipboard_ = c_.intern_atom(display_, "CLIPBOARD", False);
    utf8_ = c_.intern_atom(display_, "UTF8_STRING", False);
    targets_ = c_.intern_atom(display_, "TARGETS", False);
    text_ = c_.intern_atom(display_, "TEXT", False);
    incr_ = c_.intern_atom(display_, "INCR", False);
    into_ = c_.intern_atom(display_, "TAMBERLINE_CLIPBOARD", False);
    x11().flush(display_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    c_.destroy_window(display_, window_);
    x11().close_display(display_);
    ::close(wake_);
  }

  std::optional<std::string> get(std::chrono::milliseconds limit) override {
    struct Request {
      bool done = false;
      std::optional<std::string> text;
    };
    auto request = std::make_shared<Request>();
    std::unique_lock guard(lock_);
    commands_.push_back([this, request, limit] {
      auto text = read_selection(limit);
      std::lock_guard inner(lock_);
      request->text = std::move(text);
      request->done = true;
      answered_.notify_all();
    });
    guard.unlock();
    wake();
    guard.lock();
    answered_.wait(guard, [&] { return request->done; });
    return std::move(request->text);
  }

  void set(std::string text) override {
    if (text.size() > MAX_TEXT) throw std::invalid_argument("clipboard text over the size limit");
    if (!utf8::valid(text)) throw std::invalid_argument("clipboard text is not valid UTF-8");
    {
      std::lock_guard guard(lock_);
      commands_.push_back([this, text = std::move(text)]() mutable {
        owned_ = std::move(text);
        c_.set_owner(display_, clipboard_, window_, CurrentTime);
        x11().flush(display_);
      });
    }
    wake();
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    pollfd fds[2] = {{c_.connection_number(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        work.swap(commands_);
      }
      for (auto& job : work) job();
      serve_pending();
      ::poll(fds, 2, 500);
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
  }

  // Answers other programs' requests for our text; notes when another took the clipboard.
  void serve_pending() {
    while (c_.pending(display_)) {
      XEvent e;
      c_.next_event(display_, &e);
      handle(e);
    }
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionClear) {
      owned_.reset();
    } else if (e.type == SelectionRequest) {
      answer(e.xselectionrequest);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property != None ? request.property : request.target;
    if (owned_ && request.selection == clipboard_) {
      if (request.target == targets_) {
        Atom list[] = {targets_, utf8_, text_, XA_STRING};
        c_.change_property(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                           reinterpret_cast<unsigned char*>(list), 4);
        reply.property = property;
      } else if (request.target == utf8_ || request.target == text_ || request.target == XA_STRING) {
        c_.change_property(display_, request.requestor, property, request.target == XA_STRING ? XA_STRING : utf8_, 8,
                           PropModeReplace, reinterpret_cast<const unsigned char*>(owned_->data()),
                           static_cast<int>(owned_->size()));
        reply.property = property;
      }
    }
    XEvent out{};
    out.xselection = reply;
    c_.send_event(display_, request.requestor, False, NoEventMask, &out);
    x11().flush(display_);
  }

  std::optional<std::string> read_selection(std::chrono::milliseconds limit) {
    if (owned_ && c_.get_owner(display_, clipboard_) == window_) return owned_;
    if (c_.get_owner(display_, clipboard_) == None) return std::nullopt;
    c_.delete_property(display_, window_, into_);
    c_.convert(display_, clipboard_, utf8_, into_, window_, CurrentTime);
    x11().flush(display_);
    const auto until = std::chrono::steady_clock::now() + limit;
    pollfd fd{c_.connection_number(display_), POLLIN, 0};
    for (;;) {
      while (c_.pending(display_)) {
        XEvent e;
        c_.next_event(display_, &e);
        if (e.type == SelectionNotify && e.xselection.selection == clipboard_) {
          if (e.xselection.property == None) return std::nullopt;
          return take_property();
        }
        handle(e);  // keep answering our own requests meanwhile
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        logger().warn("The clipboard's owner did not answer within {} ms", limit.count());
        return std::nullopt;
      }
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  std::optional<std::string> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Up to the limit in one read (the length is in 32-bit units).
    if (c_.get_property(display_, window_, into_, 0, static_cast<long>(MAX_TEXT / 4 + 1), True, AnyPropertyType, &type,
                        &format, &count, &after, &data) != Success)
      return std::nullopt;
    std::optional<std::string> text;
    if (type == incr_) {
      logger().warn("Refused a clipboard text sent in pieces (larger than the display sends at once)");
    } else if (after > 0) {
      logger().warn("Refused a clipboard text over {} bytes", MAX_TEXT);
    } else if (data && format == 8) {
      std::string bytes(reinterpret_cast<const char*>(data), count);
      if (utf8::valid(bytes)) text = std::move(bytes);
      else logger().warn("Refused a clipboard text that is not valid UTF-8 ({} bytes)", count);
    }
    if (data) x11().free(data);
    return text;
  }

  Display* display_;
  Calls c_;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, text_ = 0, incr_ = 0, into_ = 0;
  int wake_ = -1;
  std::optional<std::string> owned_;  // on the clipboard thread only
  std::mutex lock_;
  std::condition_variable answered_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> open_clipboard() {
  const auto& x = x11();
  if (!x.loaded) throw ClipboardUnavailable(x.problem);
  Calls c{look_up<decltype(&XInternAtom)>("XInternAtom"),
          look_up<decltype(&XCreateSimpleWindow)>("XCreateSimpleWindow"),
          look_up<decltype(&XDestroyWindow)>("XDestroyWindow"),
          look_up<decltype(&XSetSelectionOwner)>("XSetSelectionOwner"),
          look_up<decltype(&XGetSelectionOwner)>("XGetSelectionOwner"),
          look_up<decltype(&XConvertSelection)>("XConvertSelection"),
          look_up<decltype(&XChangeProperty)>("XChangeProperty"),
          look_up<decltype(&XGetWindowProperty)>("XGetWindowProperty"),
          look_up<decltype(&XDeleteProperty)>("XDeleteProperty"),
          look_up<decltype(&XSendEvent)>("XSendEvent"),
          look_up<decltype(&XPending)>("XPending"),
          look_up<decltype(&XNextEvent)>("XNextEvent"),
          look_up<decltype(&XConnectionNumber)>("XConnectionNumber"),
          look_up<decltype(&XSelectInput)>("XSelectInput")};
  if (!c.intern_atom || !c.create_window || !c.destroy_window || !c.set_owner || !c.get_owner || !c.convert ||
      !c.change_property || !c.get_property || !c.delete_property || !c.send_event || !c.pending || !c.next_event ||
      !c.connection_number || !c.select_input)
    throw ClipboardUnavailable("the X11 library lacks calls the clipboard needs");
  Display* display = x.open_display(nullptr);
  if (!display) throw ClipboardUnavailable("cannot open the X display (DISPLAY is not set or not reachable)");
  return std::make_unique<X11Clipboard>(display, c);
}

}  // namespace tamber::platforms::clipboard

// Input on X11 through XTest. A character the keyboard map lacks (é on a US map, €, 😀) is
// typed through a spare key code mapped to it. The mapping stays while the injector lives (a
// client reads its key events later than they are sent, and must still find the character
// there), is reused for the same character, and is given back at the end of the session.
#include <X11/keysym.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platforms/input.hpp"
#include "platforms/linux/x11_library.hpp"
#include "support/log.hpp"

namespace tamber::platforms::input {
namespace {

using linux_::x11;

spdlog::logger& logger() { return log::channel("platforms.linux.x11_input"); }

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::enter: return XK_Return;
    case Key::space: return XK_space;
    case Key::tab: return XK_Tab;
    case Key::escape: return XK_Escape;
    case Key::backspace: return XK_BackSpace;
    case Key::delete_: return XK_Delete;
    case Key::home: return XK_Home;
    case Key::end: return XK_End;
    case Key::page_up: return XK_Page_Up;
    case Key::page_down: return XK_Page_Down;
    case Key::up: return XK_Up;
    case Key::down: return XK_Down;
    case Key::left: return XK_Left;
    case Key::right: return XK_Right;
    case Key::shift: return XK_Shift_L;
    case Key::ctrl: return XK_Control_L;
    case Key::alt: return XK_Alt_L;
    case Key::super: return XK_Super_L;
    case Key::caps_lock: return XK_Caps_Lock;
    default: return XK_F1 + (static_cast<int>(key) - static_cast<int>(Key::f1));
  }
}

// The keysym X gives a Unicode character: Latin-1 keeps its code, the rest is offset.
KeySym keysym_of(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

unsigned button_number(Button b) {
  switch (b) {
    case Button::left: return 1;
    case Button::middle: return 2;
    case Button::right: return 3;
  }
  return 1;
}

class X11Input final : public InputInjector {
 public:
  explicit X11Input(Display* display) : display_(display) {
    x11().display_keycodes(display_, &min_code_, &max_code_);
    spare_ = spare_codes();
  }
  ~X11Input() override {
    release_all();
    x11().close_display(display_);
  }

  void move(int x, int y) override {
    std::lock_guard guard(lock_);
    x11().fake_motion(display_, -1, x, y, CurrentTime);
    x11().flush(display_);
  }

  void button(Button which, bool pressed) override {
    std::lock_guard guard(lock_);
    const auto number = button_number(which);
    x11().fake_button(display_, number, pressed, CurrentTime);
    if (pressed) buttons_.insert(number);
    else buttons_.erase(number);
    x11().flush(display_);
  }

  void scroll(int dx, int dy) override {
    std::lock_guard guard(lock_);
    // Wheel steps are buttons: 4 up, 5 down, 6 left, 7 right.
    auto steps = [&](unsigned number, int count) {
      for (int i = 0; i < count; ++i) {
        x11().fake_button(display_, number, True, CurrentTime);
        x11().fake_button(display_, number, False, CurrentTime);
      }
    };
    steps(dy > 0 ? 4 : 5, std::abs(dy));
    steps(dx > 0 ? 7 : 6, std::abs(dx));
    x11().flush(display_);
  }

  void key(Key which, bool pressed) override {
    std::lock_guard guard(lock_);
    const KeyCode code = x11().keysym_to_keycode(display_, keysym_of(which));
    if (!code) throw InputUnavailable("this keyboard has no such key");
    x11().fake_key(display_, code, pressed, CurrentTime);
    if (pressed) keys_.insert(code);
    else keys_.erase(code);
    x11().flush(display_);
  }

  void type_character(char32_t c) override {
    std::lock_guard guard(lock_);
    const KeySym sym = keysym_of(c);
    KeyCode code = x11().keysym_to_keycode(display_, sym);
    if (code) {
      // On the key's shifted level, shift goes down with it.
      const bool shifted = level_of(code, sym) == 1;
      const KeyCode shift = shifted ? x11().keysym_to_keycode(display_, XK_Shift_L) : 0;
      if (shift) x11().fake_key(display_, shift, True, CurrentTime);
      x11().fake_key(display_, code, True, CurrentTime);
      x11().fake_key(display_, code, False, CurrentTime);
      if (shift) x11().fake_key(display_, shift, False, CurrentTime);
      x11().flush(display_);
      return;
    }
    code = borrowed_code(sym);
    if (!code) throw InputUnavailable("no spare key code to type this character with");
    x11().fake_key(display_, code, True, CurrentTime);
    x11().fake_key(display_, code, False, CurrentTime);
    x11().flush(display_);
  }

  void release_all() override {
    std::lock_guard guard(lock_);
    for (auto code : keys_) x11().fake_key(display_, code, False, CurrentTime);
    if (!borrowed_.empty()) {
      // The keyboard map as it was.
      x11().sync(display_, False);
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (const auto& [sym, code] : borrowed_) x11().change_keyboard_mapping(display_, code, 2, none, 1);
      borrowed_.clear();
      order_.clear();
    }
    for (auto number : buttons_) x11().fake_button(display_, number, False, CurrentTime);
    if (!keys_.empty() || !buttons_.empty()) logger().debug("Released {} keys and {} buttons still held", keys_.size(), buttons_.size());
    keys_.clear();
    buttons_.clear();
    x11().flush(display_);
  }

 private:
  // 0 for the plain level of the key, 1 for the shifted one, -1 when neither holds the keysym.
  int level_of(KeyCode code, KeySym sym) {
    int per_code = 0;
    KeySym* map = x11().get_keyboard_mapping(display_, code, 1, &per_code);
    int level = -1;
    for (int i = 0; i < per_code && i < 2; ++i)
      if (map[i] == sym) {
        level = i;
        break;
      }
    x11().free(map);
    return level;
  }

  // The key codes the keyboard map leaves empty (the keys nobody has), highest first.
  std::vector<KeyCode> spare_codes() {
    int per_code = 0;
    const int count = max_code_ - min_code_ + 1;
    KeySym* map = x11().get_keyboard_mapping(display_, static_cast<KeyCode>(min_code_), count, &per_code);
    std::vector<KeyCode> found;
    for (int code = max_code_; code >= min_code_; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i)
        if (map[(code - min_code_) * per_code + i] != NoSymbol) empty = false;
      if (empty) found.push_back(static_cast<KeyCode>(code));
    }
    x11().free(map);
    return found;
  }

  // A spare key code that types `sym`: the one already mapped to it, else a free one, else the
  // one mapped longest ago (its earlier character has long been read).
  KeyCode borrowed_code(KeySym sym) {
    if (auto it = borrowed_.find(sym); it != borrowed_.end()) return it->second;
    KeyCode code = 0;
    if (borrowed_.size() < spare_.size()) {
      std::set<KeyCode> used;
      for (const auto& [s, c] : borrowed_) used.insert(c);
      for (auto candidate : spare_)
        if (!used.count(candidate)) {
          code = candidate;
          break;
        }
    } else if (!order_.empty()) {
      const KeySym oldest = order_.front();
      order_.erase(order_.begin());
      code = borrowed_[oldest];
      borrowed_.erase(oldest);
    }
    if (!code) return 0;
    KeySym both[2] = {sym, sym};
    x11().change_keyboard_mapping(display_, code, 2, both, 1);
    x11().sync(display_, False);
    borrowed_[sym] = code;
    order_.push_back(sym);
    return code;
  }

  std::mutex lock_;
  Display* display_;
  int min_code_ = 8, max_code_ = 255;
  std::set<KeyCode> keys_;
  std::set<unsigned> buttons_;
  std::vector<KeyCode> spare_;           // empty in the map when the injector was opened
  std::map<KeySym, KeyCode> borrowed_;   // characters typed through spare codes
  std::vector<KeySym> order_;            // the order they were mapped in
};

}  // namespace

std::unique_ptr<InputInjector> open_input() {
  const auto& x = x11();
  if (!x.loaded) throw InputUnavailable(x.problem);
  if (!x.fake_motion || !x.fake_button || !x.fake_key || !x.keysym_to_keycode || !x.get_keyboard_mapping ||
      !x.change_keyboard_mapping || !x.display_keycodes)
    throw InputUnavailable("the XTest library (libXtst.so.6) is not installed");
  Display* display = x.open_display(nullptr);
  if (!display) throw InputUnavailable("cannot open the X display (DISPLAY is not set or not reachable)");
  return std::make_unique<X11Input>(display);
}

}  // namespace tamber::platforms::input

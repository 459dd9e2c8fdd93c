#pragma once
// Synthesised pointer and keyboard input on the session's display. Every button and key this
// injector holds down is known to it, so that the end of a session can let go of them all.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamber::platforms::input {

enum class Button { left, middle, right };
Button button_named(std::string_view name);  // anything but "right" and "middle" is left

enum class Key {
  enter, space, tab, escape, backspace, delete_, home, end, page_up, page_down, up, down, left, right,
  shift, ctrl, alt, super, caps_lock,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};
// The key-name table ("enter", "return", "esc", "meta", "f7", ...), compared in lower case.
std::optional<Key> key_named(std::string_view name);

struct InputUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual void move(int x, int y) = 0;
  virtual void button(Button which, bool pressed) = 0;
  // In scroll steps: positive y up, positive x right.
  virtual void scroll(int dx, int dy) = 0;
  virtual void key(Key which, bool pressed) = 0;
  // Presses and releases the key of one character (any Unicode character: one the keyboard
  // lacks is typed through a spare key code mapped to it until release_all).
  virtual void type_character(char32_t c) = 0;
  // The end of a session: lets go of every button and key still held, and gives back the key
  // codes borrowed for characters (the keyboard map is as it was).
  virtual void release_all() = 0;
};

// The injector of this session's display (X11 through XTest); throws InputUnavailable.
std::unique_ptr<InputInjector> open_input();

}  // namespace tamber::platforms::input

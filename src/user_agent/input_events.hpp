#pragma once
// An operator's input events (from a WebRTC data channel: a peer on the network), read once into
// types. Positions and scroll steps are held to a range no screen exceeds, so that no number a
// peer sends can overflow on its way to the display.
#include <string>
#include <variant>

#include "support/wire_json.hpp"

namespace tamber::user_agent::input_events {

struct Pointer {
  enum class Action { move, click, scroll, drag };
  Action action = Action::move;
  double x = 0, y = 0;
  std::string button;  // for a click ("left" when empty)
  bool pressed = true;
  int scroll_x = 0, scroll_y = 0;
};
struct Key {
  bool press = true;
  std::string key;  // one character, or a key's name
};
// Text typed as keystrokes ("type", or a paste as keystrokes).
struct TypeText {
  std::string text;
  bool paste = false;
};
struct Shortcut {
  std::string text;  // "ctrl+alt+delete"
};
struct SetClipboard {
  std::string text;
};
// A known event that asks for nothing (a pointer action nobody handles, an empty paste).
struct Nothing {};
// What is logged and dropped: an unknown event type, or an unknown keyboard action.
struct Unknown {
  std::string what;  // "input event type" or "keyboard action"
  std::string name;
};

using Event = std::variant<Pointer, Key, TypeText, Shortcut, SetClipboard, Nothing, Unknown>;

inline constexpr double MAX_COORDINATE = 1e6;
inline constexpr int MAX_SCROLL = 10000;

// Never throws.
Event read(const json& event);

}  // namespace tamber::user_agent::input_events

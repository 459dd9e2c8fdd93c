#include "user_agent/input_events.hpp"

#include <algorithm>
#include <cmath>

namespace tamber::user_agent::input_events {
namespace {

std::string text(const json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number(const json& event, const char* key, double limit) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_number()) return 0.0;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::clamp(v, -limit, limit) : 0.0;
}

Event pointer(const json& event) {
  const auto action = text(event, "action");
  Pointer p;
  if (action == "move") p.action = Pointer::Action::move;
  else if (action == "click") p.action = Pointer::Action::click;
  else if (action == "scroll") p.action = Pointer::Action::scroll;
  else if (action == "drag") p.action = Pointer::Action::drag;
  else return Nothing{};
  p.x = number(event, "x", MAX_COORDINATE);
  p.y = number(event, "y", MAX_COORDINATE);
  p.button = text(event, "button");
  auto pressed = event.find("pressed");
  p.pressed = pressed == event.end() || !pressed->is_boolean() || pressed->get<bool>();
  p.scroll_x = static_cast<int>(number(event, "scroll_x", MAX_SCROLL));
  p.scroll_y = static_cast<int>(number(event, "scroll_y", MAX_SCROLL));
  return p;
}

Event keyboard(const json& event) {
  const auto action = text(event, "action");
  if (action == "shortcut") {
    auto shortcut = text(event, "shortcut");
    if (shortcut.empty()) return Nothing{};
    return Shortcut{std::move(shortcut)};
  }
  if (action == "type") return TypeText{text(event, "text"), false};
  if (action == "press" || action == "release") return Key{action == "press", text(event, "key")};
  return Unknown{"keyboard action", action};
}

Event clipboard(const json& event) {
  const auto action = text(event, "action");
  auto content = text(event, "text");
  if (content.empty()) return Nothing{};
  if (action == "paste_as_keys") return TypeText{std::move(content), true};
  if (action == "set") return SetClipboard{std::move(content)};
  return Nothing{};
}

}  // namespace

Event read(const json& event) {
  if (!event.is_object()) return Unknown{"input event type", event.type_name()};
  const auto type = text(event, "type");
  if (type == "mouse") return pointer(event);
  if (type == "keyboard") return keyboard(event);
  if (type == "clipboard") return clipboard(event);
  return Unknown{"input event type", type};
}

}  // namespace tamber::user_agent::input_events

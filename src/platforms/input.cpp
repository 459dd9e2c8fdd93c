#include "platforms/input.hpp"

#include <array>
#include <utility>

#include "support/text.hpp"

namespace tamber::platforms::input {

Button button_named(std::string_view name) {
  if (name == "right") return Button::right;
  if (name == "middle") return Button::middle;
  return Button::left;
}

std::optional<Key> key_named(std::string_view name) {
  static const std::array<std::pair<std::string_view, Key>, 34> table = {{
      {"enter", Key::enter},       {"return", Key::enter},    {"space", Key::space},         {"tab", Key::tab},
      {"escape", Key::escape},     {"esc", Key::escape},      {"backspace", Key::backspace}, {"delete", Key::delete_},
      {"home", Key::home},         {"end", Key::end},         {"page_up", Key::page_up},     {"page_down", Key::page_down},
      {"up", Key::up},             {"down", Key::down},       {"left", Key::left},           {"right", Key::right},
      {"shift", Key::shift},       {"ctrl", Key::ctrl},       {"alt", Key::alt},             {"cmd", Key::super},
      {"meta", Key::super},        {"caps_lock", Key::caps_lock}, {"f1", Key::f1},           {"f2", Key::f2},
      {"f3", Key::f3},             {"f4", Key::f4},           {"f5", Key::f5},               {"f6", Key::f6},
      {"f7", Key::f7},             {"f8", Key::f8},           {"f9", Key::f9},               {"f10", Key::f10},
      {"f11", Key::f11},           {"f12", Key::f12},
  }};
  const auto lower = text::lower(std::string(name));
  for (const auto& [n, k] : table)
    if (n == lower) return k;
  return std::nullopt;
}

}  // namespace tamber::platforms::input

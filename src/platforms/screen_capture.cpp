#include "platforms/screen_capture.hpp"

#include <algorithm>
#include <cctype>

#include "support/log.hpp"

namespace tamber::platforms::capture {
namespace {
spdlog::logger& logger() { return log::channel("platforms.screen_capture"); }
}  // namespace

json Monitor::to_json() const {
  json j = json::object();
  j["index"] = index;
  j["name"] = name;
  j["primary"] = primary;
  j["width"] = width;
  j["height"] = height;
  j["left"] = left;
  j["top"] = top;
  return j;
}

Selector parse_selector(const json& value) {
  Selector s;
  if (value.is_number_integer()) {
    s.index = std::max(1, value.get<int>());
  } else if (value.is_number()) {
    s.index = std::max(1, static_cast<int>(value.get<double>()));
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "all") {
      s.all = true;
    } else if (!text.empty() && text.size() < 10 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
      s.index = std::max(1, std::stoi(text));
    }
  }
  return s;
}

int resolve_index(const Selector& selector, int current, int count) {
  int index = selector.index > 0 ? selector.index : (current > 0 ? current : 1);
  if (index > count) {
    logger().error("Monitor {} does not exist ({} monitors): capturing monitor 1", index, count);
    index = 1;
  }
  return index;
}

void ScreenCapture::switch_monitor(const Selector& selector) {
  if (selector.index > 0) current_ = selector.index;
  logger().info("Switched to monitor: {}", selector.all ? std::string("all") : std::to_string(current_.load()));
}

}  // namespace tamber::platforms::capture

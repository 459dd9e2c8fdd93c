#include "user_agent/input_service.hpp"

#include <cmath>

#include "support/json_args.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace tamber::user_agent {
namespace {

namespace input = platforms::input;

spdlog::logger& logger() { return log::channel("user_agent.input_service"); }

double number_of(const json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

InputService::InputService(std::unique_ptr<input::InputInjector> injector, Mapper mapper,
                           std::unique_ptr<platforms::clipboard::Clipboard> clipboard)
    : injector_(std::move(injector)), mapper_(std::move(mapper)), clipboard_(std::move(clipboard)) {}

std::optional<std::string> InputService::get_clipboard() {
  if (!clipboard_) {
    logger().warn("No clipboard facility available");
    return std::nullopt;
  }
  try {
    return clipboard_->get();
  } catch (const std::exception& e) {
    logger().error("Failed to get clipboard: {}", e.what());
    return std::nullopt;
  }
}

void InputService::set_clipboard(const std::string& text) {
  if (!clipboard_) {
    logger().warn("Failed to set clipboard: no clipboard facility available");
    return;
  }
  try {
    clipboard_->set(text);
    logger().debug("Clipboard set: {} bytes", text.size());
  } catch (const std::exception& e) {
    logger().error("Failed to set clipboard: {}", e.what());
  }
}

InputService::~InputService() { end(); }

void InputService::end() {
  if (injector_) injector_->release_all();
}

void InputService::handle_input_data(std::string_view text) {
  const auto parsed = wire::parse(text);
  if (!parsed) {
    logger().error("Failed to parse input data: not JSON (or nested too deep)");
    return;
  }
  handle_input(*parsed);
}

void InputService::handle_input(const json& parsed) {
  try {
    if (parsed.is_array())
      for (const auto& event : parsed) handle_input_event(event);
    else
      handle_input_event(parsed);
  } catch (const std::exception& e) {
    logger().error("Failed to handle input data: {}", e.what());
  }
}

void InputService::handle_input_event(const json& event) {
  if (!injector_) throw std::runtime_error("Input service not initialized");
  if (!event.is_object()) {
    logger().warn("Unknown input event type: {}", event.type_name());
    return;
  }
  const auto type = args::text_or_empty(event, "type");
  const auto action = args::text_or_empty(event, "action");
  if (type == "mouse") {
    mouse(event);
  } else if (type == "keyboard") {
    if (action == "shortcut") {
      const auto text = args::text_or_empty(event, "shortcut");
      if (!text.empty()) shortcut(text);
    } else {
      keyboard(event);
    }
  } else if (type == "clipboard") {
    const auto text = args::text_or_empty(event, "text");
    if (text.empty()) return;
    if (action == "paste_as_keys") {
      logger().info("Pasting as keystrokes: {} characters", text.size());
      type_text(text, "paste as keystrokes");
    } else if (action == "set") {
      set_clipboard(text);
    }
  } else {
    logger().warn("Unknown input event type: {}", type);
  }
}

void InputService::mouse(const json& event) {
  try {
    const auto action = args::text_or_empty(event, "action");
    if (action != "move" && action != "click" && action != "scroll" && action != "drag") return;
    const double vx = number_of(event, "x"), vy = number_of(event, "y");
    const auto [x, y] = mapper_ ? mapper_(vx, vy) : std::pair{static_cast<int>(vx), static_cast<int>(vy)};
    injector_->move(x, y);
    if (action == "click") {
      const auto pressed = event.contains("pressed") && event["pressed"].is_boolean() ? event["pressed"].get<bool>() : true;
      injector_->button(input::button_named(args::text_or_empty(event, "button")), pressed);
    } else if (action == "scroll") {
      injector_->scroll(static_cast<int>(number_of(event, "scroll_x")), static_cast<int>(number_of(event, "scroll_y")));
    }
  } catch (const std::exception& e) {
    logger().error("Failed to handle mouse event: {}", e.what());
  }
}

void InputService::keyboard(const json& event) {
  const auto action = args::text_or_empty(event, "action");
  try {
    if (action == "type") {
      type_text(args::text_or_empty(event, "text"), "type");
    } else if (action == "press" || action == "release") {
      const auto key = args::text_or_empty(event, "key");
      std::size_t at = 0;
      const char32_t first = key.empty() ? 0 : utf8::decode_next(key, at);
      if (!key.empty() && at == key.size()) {
        // One character: typed on press, nothing on release.
        if (action == "press") injector_->type_character(first);
      } else if (auto k = input::key_named(key)) {
        injector_->key(*k, action == "press");
      } else {
        logger().warn("Unknown key: {} characters", key.size());
      }
    } else {
      logger().warn("Unknown keyboard action: {}", action);
    }
  } catch (const std::exception& e) {
    logger().error("Failed to handle keyboard event: {}", e.what());
  }
}

void InputService::shortcut(const std::string& text) {
  logger().info("Handling shortcut: {} parts", std::count(text.begin(), text.end(), '+') + 1);
  try {
    const auto lower = text::lower(text);
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      const auto plus = lower.find('+', at);
      parts.push_back(lower.substr(at, plus - at));
      if (plus == std::string::npos) break;
      at = plus + 1;
    }
    const std::string main = parts.back();
    parts.pop_back();
    std::vector<input::Key> modifiers;
    for (const auto& p : parts)
      if (auto k = input::key_named(p)) modifiers.push_back(*k);
    // Whatever fails on the way, the modifiers pressed are let go, in reverse order.
    std::size_t pressed = 0;
    struct Release {
      input::InputInjector& injector;
      const std::vector<input::Key>& modifiers;
      std::size_t& pressed;
      ~Release() {
        while (pressed > 0) {
          --pressed;
          try {
            injector.key(modifiers[pressed], false);
          } catch (...) {
          }
        }
      }
    } release{*injector_, modifiers, pressed};
    for (const auto k : modifiers) {
      injector_->key(k, true);
      ++pressed;
    }
    std::size_t at = 0;
    const char32_t first = main.empty() ? 0 : utf8::decode_next(main, at);
    if (auto k = input::key_named(main)) {
      injector_->key(*k, true);
      injector_->key(*k, false);
    } else if (!main.empty() && at == main.size()) {
      injector_->type_character(first);
    }
    logger().info("Shortcut executed");
  } catch (const std::exception& e) {
    logger().error("Failed to handle shortcut: {}", e.what());
  }
}

void InputService::type_text(const std::string& text, const char* what) {
  std::vector<char32_t> characters;
  for (std::size_t at = 0; at < text.size();) {
    if (characters.size() == MAX_TYPED) {
      logger().warn("Refused to {} {} bytes of text: at most {} characters are typed", what, text.size(), MAX_TYPED);
      return;
    }
    characters.push_back(utf8::decode_next(text, at));
  }
  for (const auto c : characters) injector_->type_character(c);
}

InputService::Mapper monitor_mapper(int left, int top, int width, int height, int video_width, int video_height) {
  return [=](double x, double y) {
    const double sx = video_width > 0 ? static_cast<double>(width) / video_width : 1.0;
    const double sy = video_height > 0 ? static_cast<double>(height) / video_height : 1.0;
    // Inside the monitor, whatever the operator's picture sends.
    const int px = std::clamp(static_cast<int>(std::lround(x * sx)), 0, std::max(0, width - 1));
    const int py = std::clamp(static_cast<int>(std::lround(y * sy)), 0, std::max(0, height - 1));
    return std::pair{left + px, top + py};
  };
}

}  // namespace tamber::user_agent

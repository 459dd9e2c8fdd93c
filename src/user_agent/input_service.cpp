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
  std::visit([this](const auto& typed) { apply(typed); }, input_events::read(event));
}

void InputService::apply(const input_events::Pointer& event) {
  using Action = input_events::Pointer::Action;
  try {
    const auto [x, y] = mapper_ ? mapper_(event.x, event.y) : std::pair{static_cast<int>(event.x), static_cast<int>(event.y)};
    injector_->move(x, y);
    if (event.action == Action::click) injector_->button(input::button_named(event.button), event.pressed);
    else if (event.action == Action::scroll) injector_->scroll(event.scroll_x, event.scroll_y);
  } catch (const std::exception& e) {
    logger().error("Failed to handle mouse event: {}", e.what());
  }
}

void InputService::apply(const input_events::Key& event) {
  try {
    const auto& key = event.key;
    std::size_t at = 0;
    const char32_t first = key.empty() ? 0 : utf8::decode_next(key, at);
    if (!key.empty() && at == key.size()) {
      // One character: typed on press, nothing on release.
      if (event.press) injector_->type_character(first);
    } else if (auto k = input::key_named(key)) {
      injector_->key(*k, event.press);
    } else {
      logger().warn("Unknown key: {} characters", key.size());
    }
  } catch (const std::exception& e) {
    logger().error("Failed to handle keyboard event: {}", e.what());
  }
}

void InputService::apply(const input_events::TypeText& event) {
  try {
    if (event.paste) {
      logger().info("Pasting as keystrokes: {} characters", event.text.size());
      type_text(event.text, "paste as keystrokes");
    } else {
      type_text(event.text, "type");
    }
  } catch (const std::exception& e) {
    logger().error("Failed to handle keyboard event: {}", e.what());
  }
}

void InputService::apply(const input_events::Shortcut& event) { shortcut(event.text); }
void InputService::apply(const input_events::SetClipboard& event) { set_clipboard(event.text); }
void InputService::apply(const input_events::Nothing&) {}
void InputService::apply(const input_events::Unknown& event) { logger().warn("Unknown {}: {}", event.what, event.name); }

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

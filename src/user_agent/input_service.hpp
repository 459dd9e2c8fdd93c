#pragma once
// Input events from an operator (a data channel's text: one event object or an array of them,
// applied in order) replayed on the session's display. Log lines name actions and lengths,
// never typed text, keys or clipboard content.
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platforms/clipboard.hpp"
#include "platforms/input.hpp"
#include "user_agent/input_events.hpp"
#include "support/wire_json.hpp"

namespace tamber::user_agent {

class InputService {
 public:
  // From the operator's picture to the screen: the operator sees a monitor's picture scaled
  // for the video, so a position there must be scaled back to the monitor's pixels and moved
  // by the monitor's offset. Without one, positions are taken as screen pixels.
  using Mapper = std::function<std::pair<int, int>(double x, double y)>;
  // The most characters one event may type (a larger paste is refused, not half-typed).
  static constexpr std::size_t MAX_TYPED = 65536;

  explicit InputService(std::unique_ptr<platforms::input::InputInjector> injector, Mapper mapper = {},
                        std::unique_ptr<platforms::clipboard::Clipboard> clipboard = nullptr);
  ~InputService();

  // The data channel's text, read by the reader for outside input (nesting capped).
  void handle_input_data(std::string_view text);
  // The same, already read.
  void handle_input(const json& parsed);
  // One event, read into its type and replayed.
  void handle_input_event(const json& event);
  // The clipboard's text, or nullopt (none, no clipboard, or refused: logged).
  std::optional<std::string> get_clipboard();
  void set_clipboard(const std::string& text);
  // The end of the session: nothing stays pressed, the keyboard map is given back.
  void end();

 private:
  void apply(const input_events::Pointer& event);
  void apply(const input_events::Key& event);
  void apply(const input_events::TypeText& event);
  void apply(const input_events::Shortcut& event);
  void apply(const input_events::SetClipboard& event);
  void apply(const input_events::Nothing&);
  void apply(const input_events::Unknown& event);
  void shortcut(const std::string& text);
  void type_text(const std::string& text, const char* what);

  std::unique_ptr<platforms::input::InputInjector> injector_;
  Mapper mapper_;
  std::unique_ptr<platforms::clipboard::Clipboard> clipboard_;
};

// A mapper for a monitor at (left, top) of width x height shown as a video of video_width x
// video_height.
InputService::Mapper monitor_mapper(int left, int top, int width, int height, int video_width, int video_height);

}  // namespace tamber::user_agent

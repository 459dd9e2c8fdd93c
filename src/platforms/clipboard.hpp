#pragma once
// The session's clipboard as text. Its owner side runs on a thread of its own, so a large
// paste requested by another program never waits for the caller.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamber::platforms::clipboard {

// Larger texts are refused (a clipboard is for text a person pastes, and a display's requests
// have a size limit of their own).
inline constexpr std::size_t MAX_TEXT = 8 * 1024 * 1024;

struct ClipboardUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text (UTF-8), or nullopt when it holds none, its owner does not answer in
  // time, or the text is not valid UTF-8 or is too large. Waits up to `limit` for another
  // program's answer: called off the event loop.
  virtual std::optional<std::string> get(std::chrono::milliseconds limit = std::chrono::seconds(2)) = 0;
  // Takes the clipboard with this text; throws std::invalid_argument for invalid UTF-8 or a
  // text over MAX_TEXT.
  virtual void set(std::string text) = 0;
};

// The clipboard of this session's display (X11's CLIPBOARD selection); throws
// ClipboardUnavailable.
std::unique_ptr<Clipboard> open_clipboard();

}  // namespace tamber::platforms::clipboard

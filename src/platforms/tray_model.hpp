#pragma once
// What every system's tray icon shares: the session it shows, its menu, the addresses the menu
// opens, its image (a file found beside the program, or the drawing of the system's default),
// the click debounce of Windows and the chat script of macOS. Plain code, built and tested on
// every system; each system's tray puts it on its desktop.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire_json.hpp"

namespace tamber::platforms::tray {

// The three trays: a freedesktop notification area (Linux), Windows, the macOS menu bar.
enum class System { freedesktop, windows, macos };

// An RGBA image, 8 bits a channel, not premultiplied, rows from the top.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;

  Image() = default;
  Image(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0) {}
  std::array<std::uint8_t, 4> at(int x, int y) const;
  void set(int x, int y, std::array<std::uint8_t, 4> colour);
  bool operator==(const Image&) const = default;
};

// The session a tray shows, from the session data the user agent hands it
// ({id, user: {name, email}}): the user's name (else the email, else "Unknown User").
struct Session {
  std::string id;
  std::string user_name;
  static Session from(const json& session_data);
};

// The addresses the menu opens, under the management server's web address. Only an http or
// https address makes them; the ids are escaped for the query.
struct Addresses {
  std::string chat, dashboard, client_portal;
};
std::optional<Addresses> addresses_for(const std::string& server, const std::string& session_id, const std::string& agent_id);

enum class Action { none, chat, dashboard, client_portal };
struct MenuItem {
  std::string label;  // empty for a separator
  bool enabled = true;
  bool is_default = false;  // what a click on the icon does
  Action action = Action::none;
  bool separator() const { return label.empty(); }
};
// The menu, in its order: the title, the chat (the default), the dashboard, the client portal.
const std::vector<MenuItem>& menu();
// The icon's name and its title (tooltip).
std::string icon_name(const Session& session);
std::string title(const Session& session);

// The icon's size on each system, and the drawing used when no image file is found: the
// coloured 32 x 32 network (Linux, Windows) or the white 16 x 16 one (macOS).
int icon_size(System system);
Image default_drawing(System system);

// A PNG, a BMP or an ICO (its largest image) read into RGBA; nothing when it is none of them or
// broken.
std::optional<Image> decode_image(std::string_view bytes);
// Lanczos (three lobes) resampling to the given size.
Image scale(const Image& image, int width, int height);
// A loaded image made fit for the system: 32 x 32 on Linux and Windows; on macOS 14 x 14 at
// (4, 4) on a transparent 22 x 22 image.
Image styled(const Image& image, System system);
// The icon file beside the installed program: the first of apple-touch-icon.png, favicon.png,
// favicon.ico in client/app two levels above the program's folder.
std::optional<std::string> icon_file(const std::string& program_dir);

// The Windows chat action takes a click only 2 s after the last one it took.
class ClickDebounce {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ClickDebounce(std::chrono::milliseconds gap = std::chrono::milliseconds(2000)) : gap_(gap) {}
  // Whether a click at `now` counts; a counted click starts the gap again.
  bool accept(Clock::time_point now);
  // Seconds since the last counted click (for the log line); from the first click, since never.
  double seconds_since_last(Clock::time_point now) const;

 private:
  std::chrono::milliseconds gap_;
  std::optional<Clock::time_point> last_;
};

// A text as an AppleScript string literal, quotes and backslashes escaped.
std::string applescript_string(std::string_view text);
// The scripts that find a browser tab already showing the chat and bring it to the front, or
// open a new window on it.
std::string chrome_chat_script(const std::string& address);
std::string safari_chat_script(const std::string& address);

}  // namespace tamber::platforms::tray

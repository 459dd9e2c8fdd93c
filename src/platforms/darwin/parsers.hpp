#pragma once
// What macOS's own tools print, parsed into the agent's records. Plain text handling, built and
// tested on every system.
#include <functional>
#include <optional>
#include <string>

#include "support/wire_json.hpp"

namespace tamber::platforms::darwin {

// What the application listing asks of the system for each application found.
struct MacProbes {
  std::function<std::string(const std::string& path)> codesign_publisher;  // "" when unsigned
  std::function<std::string(const std::string& path)> size;                // "" when unknown
};
// system_profiler's SPApplicationsDataType as JSON.
json parse_macos_applications(const std::string& json_text, const MacProbes& probes);
// `softwareupdate --list`.
json parse_softwareupdate_list(const std::string& output);
// The user that a GUI session id names ("gui_alice" gives "alice"); nothing for other ids.
std::optional<std::string> macos_gui_session_user(const std::string& session_id);

}  // namespace tamber::platforms::darwin

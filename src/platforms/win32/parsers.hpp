#pragma once
// What Windows' own tools print, parsed into the agent's records. Plain text handling, built and
// tested on every system.
#include <string>

#include "support/wire_json.hpp"

namespace tamber::platforms::win32 {

// The uninstall registry entries as PowerShell lists them (JSON: one object or a list).
json parse_windows_applications(const std::string& json_text);
// The pending updates as the update script lists them (JSON: one object, a list or nothing).
json parse_windows_updates(const std::string& json_text);
// Whether `query session {id}` shows a session that can hold a tray icon.
bool windows_session_has_tray(const std::string& query_output);

}  // namespace tamber::platforms::win32

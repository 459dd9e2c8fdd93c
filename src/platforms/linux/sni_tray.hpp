#pragma once
#include <memory>
#include <string>

#include "platforms/tray.hpp"

namespace tamber::platforms::tray {

// The tray of a Linux desktop session (a StatusNotifierItem on the session bus).
std::unique_ptr<Tray> make_linux_tray(const json& session_data, const std::string& server_url, const std::string& agent_id);

}  // namespace tamber::platforms::tray

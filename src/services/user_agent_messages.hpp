#pragma once
// What a registered user agent may send the service, read once into types. Whatever a message
// holds beyond its type's fields is dropped here; a message of a known type whose fields are
// not of their types becomes Malformed, and so never reaches a handler half-checked. The
// sender is the session the channel registered, never a field of the message.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/wire_json.hpp"

namespace tamber::services::user_agent_messages {

// A script's answer, or the closing message of one sent in parts.
struct CommandResponse {
  std::string command;
  std::string request_id;
  std::optional<json> result;             // an object; absent when sent in parts
  std::optional<std::size_t> result_parts;
};
struct CommandResponsePart {
  std::string request_id;
  std::size_t index = 0;
  std::string data;
};

struct Monitor {
  long long index = 0, width = 0, height = 0, left = 0, top = 0;
  std::string name;
  bool primary = false;
};
// The reduced records of a monitor_list (index, width, height, name, primary) or the full ones
// of a monitors_list (with left and top).
json records(const std::vector<Monitor>& monitors, bool full);

// A websocket_message carrying its session's monitor_list (the only one that passes).
struct MonitorList {
  std::vector<Monitor> monitors;
};
// webrtc_event "monitors_list".
struct WebrtcMonitors {
  std::vector<Monitor> monitors;
};
// webrtc_event "session_started".
struct WebrtcOffer {
  std::string webrtc_session_id;
  std::string type, sdp;
};
// webrtc_event "session_stopped".
struct WebrtcStopped {
  std::string webrtc_session_id;
};
// webrtc_event "error".
struct WebrtcError {
  std::string error;
};
// A request for a session's monitors.
struct GetMonitors {
  std::string target_session_id;
};
// A `command` note (logged only).
struct CommandNote {
  std::string command;
};
// A type the service does not take from user agents (heartbeat, monitors_list, ...).
struct Unknown {
  std::string type;
};
// A known type whose fields are not what they must be.
struct Malformed {
  std::string type;
  std::string why;
};

using Message = std::variant<CommandResponse, CommandResponsePart, MonitorList, WebrtcMonitors, WebrtcOffer, WebrtcStopped,
                             WebrtcError, GetMonitors, CommandNote, Unknown, Malformed>;

// Never throws.
Message read(const json& message);

inline constexpr std::size_t MAX_MONITORS = 64;
inline constexpr std::size_t MAX_NAME = 256;

}  // namespace tamber::services::user_agent_messages

#pragma once
// The development management server: token exchange, unregister, the agents' WebSocket
// endpoint, update files, a record of every agent message, and a control API through which a
// person or a test talks to connected agents.
#include <optional>
#include <set>
#include <string>

#include "support/wire_json.hpp"

namespace tamber::devserver {

struct Settings {
  std::string host = "127.0.0.1";
  unsigned short port = 8765;
  std::optional<std::string> port_file;   // the chosen port is written here (port 0 picks one)
  std::optional<std::string> cert_file, key_file;  // both: TLS on the one port
  std::string secret;                      // signs agent tokens
  std::set<std::string> registration_tokens;
  std::optional<std::string> control_token;  // when set, /control requires it as bearer
  json configuration_settings = json::object();
  std::optional<std::string> record_file;  // JSON lines of every agent message
  std::optional<std::string> files_dir;    // served under /files/
  std::optional<std::string> console_dir;  // the browser console's pages, served under /console/
  // Console logins end after this long unused, and this long after the login whatever the use;
  // at most this many are kept (a new one forgets the least recently used).
  long long console_idle_seconds = 30 * 60;
  long long console_lifetime_seconds = 12 * 3600;
  std::size_t console_sessions_max = 32;
  long long token_lifetime = 30LL * 86400;
  bool deflate = true;                     // accept permessage-deflate when agents offer it
  bool forget_answered = false;            // keep no record of replies a control request waited for
};

int serve(const Settings& settings);

}  // namespace tamber::devserver

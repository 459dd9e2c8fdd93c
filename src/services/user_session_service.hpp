#pragma once
// What the rest of the service process needs from the user session service (user agents in
// graphical sessions). The service itself arrives with the user-session work; until then no
// instance exists, as in --cli mode, and every caller takes its "no service" path.
#include <atomic>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/wire_json.hpp"

namespace tamber::services {

class UserSessionService {
 public:
  virtual ~UserSessionService() = default;
  virtual const json& configuration_settings() const = 0;
  virtual void set_configuration_settings(json settings) = 0;
  virtual void start_session_monitoring() = 0;
  virtual std::vector<std::string> sessions_with_user_agents() const = 0;
  // Sends the shutdown command to that session's user agent and forgets it.
  virtual awaitable<void> shutdown_user_agent(const std::string& session_id) = 0;
  virtual awaitable<void> launch_missing_user_agents() = 0;
  // Sends a command to the user agent of a session; the answer may carry an "error".
  virtual awaitable<json> send_command_to_user_agent(const std::string& session_id, const std::string& command,
                                                     json data, json request_context) = 0;
};

UserSessionService* user_session_service();
void set_user_session_service(UserSessionService* service);

// Set by the server's "registered", reset at shutdown.
std::atomic<bool>& agent_registered();

// Settings counting as off: 0 (or 0.0), "0" and false; everything else, a missing key included, is on.
bool setting_is_off(const json& value);
bool system_tray_enabled(const json& settings);

}  // namespace tamber::services

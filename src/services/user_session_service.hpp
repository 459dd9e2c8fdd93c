#pragma once
// The user session service: one user agent in every active graphical session, the local
// channel to them, and the relay between them and the management server. The service process
// makes one (none in --cli mode) and hands it to what uses it, through the handlers' and calls'
// contexts; a null one is the "no service" path.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/async.hpp"
#include "support/message_channel.hpp"
#include "support/wire_json.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}

namespace tamber::services {

class UserSessionService {
 public:
  virtual ~UserSessionService() = default;
  virtual const json& configuration_settings() const = 0;
  virtual void set_configuration_settings(json settings) = 0;
  virtual void start_session_monitoring() = 0;
  // From any thread.
  virtual std::vector<std::string> sessions_with_user_agents() const = 0;
  // Sends the shutdown command to that session's user agent and forgets it.
  virtual awaitable<void> shutdown_user_agent(const std::string& session_id) = 0;
  virtual awaitable<void> launch_missing_user_agents() = 0;
  // Sends a command to the user agent of a session; the answer may carry an "error".
  virtual awaitable<json> send_command_to_user_agent(const std::string& session_id, const std::string& command,
                                                     json data, json request_context) = 0;
  // The user agent tracked for a session: its process id and whether it still runs. Safe to
  // call from any thread (session listings run on the worker pool).
  struct AgentState {
    int pid = 0;
    bool alive = false;       // runs and is registered on the local channel
    bool registered = false;  // registered on the local channel
  };
  virtual std::optional<AgentState> user_agent_of(const std::string& session_id) = 0;
  // Asks a session's user agent for its monitors (answered to the server as a monitor_list);
  // from any thread, sent from the loop.
  virtual void request_monitors(const std::string& session_id) = 0;

  // Remote-control routing (on the loop). Whether the local channel's server runs.
  virtual bool has_ipc_server() const = 0;
  // Sessions in the order their user agents were launched, and the sessions whose user agents
  // have registered on the channel.
  virtual std::vector<std::string> sessions_in_launch_order() const = 0;
  virtual std::vector<std::string> ipc_clients() const = 0;
  // Sends {"type": "command", "command", "data"} to a session's user agent; false (logged) when
  // it could not be queued. A "webrtc_start" names the WebRTC session whose offer that user
  // agent alone may then send; a "webrtc_stop" ends that right.
  virtual bool forward_command(const std::string& session_id, const std::string& command, json data) = 0;
};

// What the service has for the management server, as events: the server link (communication/)
// turns each into the message the server expects, through the reply path every handler uses.
namespace events {
// A user agent's answer to a call (the call's result).
struct CallAnswered {
  json call_id;
  json result;
};
// A user agent's answer to a command that came from no call.
struct CommandAnswered {
  std::string session_id;
  std::string command;
  json context;  // the request's context, whose fields the message carries
  json result;
};
// The offer of a WebRTC session, from the user agent that was asked to start it.
struct OfferReady {
  std::string webrtc_session_id;
  std::string type, sdp;
};
struct MonitorsForWebrtc {
  json monitors;
};
// A session's monitors, asked for by the session listings.
struct SessionMonitors {
  std::string session_id;
  json monitors;
};
using Event = std::variant<CallAnswered, CommandAnswered, OfferReady, MonitorsForWebrtc, SessionMonitors>;
}  // namespace events

struct UserSessionOptions {
  // The system the user agents run on (launches, session listings, the local channel).
  platforms::AbstractPlatform* platform = nullptr;
  std::string agent_id;
  std::string server_address;  // the registration's connection address
  // Sends an event to the server; false when no link is open or the send failed.
  std::function<awaitable<bool>(events::Event)> report;
  std::chrono::milliseconds monitor_period{30000};
  std::chrono::milliseconds stop_grace{3000};
  // A user agent that has not registered on the local channel this long after its launch is
  // ended and launched again.
  std::chrono::milliseconds registration_limit{30000};
  // How long a command relayed to a user agent may go unanswered before its call fails.
  std::chrono::milliseconds relay_timeout{std::chrono::hours(1)};
};

// The service as the service process runs it. start() brings up the local channel's server
// (false when it can't); stop() shuts the user agents down and the server with them.
class RunningUserSessionService : public UserSessionService {
 public:
  virtual bool start() = 0;
  virtual awaitable<void> stop() = 0;
};
std::shared_ptr<RunningUserSessionService> make_user_session_service(asio::any_io_executor executor,
                                                                     UserSessionOptions options);

// The web interface address for a connection address ("wss://h:8000/ws/..." -> "https://h:3000");
// "" when it is no address.
std::string server_url_of(const std::string& connection_address);

// Settings counting as off: 0 (or 0.0), "0" and false; everything else, a missing key included, is on.
bool setting_is_off(const json& value);
bool system_tray_enabled(const json& settings);

}  // namespace tamber::services

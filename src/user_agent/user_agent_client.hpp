#pragma once
// The user agent: the agent's executable started by the service inside one user's graphical
// session, as that user. It fetches its configuration over the local channel (with the secret
// it was handed on a descriptor), registers under its session id and carries out the service's
// commands, each as a task of its own, until told to stop, signalled, or cut off from the
// service (then it ends with a non-zero status, so that the service starts a new one).
#include <mutex>
#include <optional>
#include <string>

#include "communication/command_registry.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/screen_capture.hpp"
#include "user_agent/commands.hpp"
#include "user_agent/webrtc_service.hpp"

namespace tamber::user_agent {

struct StartOptions {
  std::optional<std::string> ipc_connection_encoded;
  std::optional<int> config_uuid_fd;
  std::optional<std::string> session_id;
};

// Exit statuses besides 0 (stopped as asked) and 1 (could not start).
inline constexpr int LINK_LOST = 3;

// The user agent's entry: everything its commands use is made here from `platform`.
int run_user_agent(const StartOptions& options, platforms::AbstractPlatform& platform);

// What the command handlers of one user agent share, made by the user agent when it starts and
// handed to each command: the session it works for, its remote-control sessions, its screen, and
// the stop request.
struct UserAgent {
  json working_session;  // the dictionary form of the session from the configuration
  bool shutdown_requested = false;
  AsyncEvent* stop = nullptr;
  // Remote control: this agent's WebRTC sessions (on the loop), while the agent runs.
  WebRTCService* webrtc = nullptr;
  // This session's screen, opened on first use (from worker threads, under the lock).
  std::mutex capture_lock;
  std::unique_ptr<platforms::capture::ScreenCapture> capture;
};

// Runs a command the service sent (a message of type "command" or "command_request", read into
// its type) with the handler of its type.
awaitable<void> handle_command(commands::Command command, communication::HandlerContext context, UserAgent& agent);

}  // namespace tamber::user_agent

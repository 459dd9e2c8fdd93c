// Remote-control signalling in the service process: the service never holds a peer connection;
// each message is routed to the user agent of the user session it names, and answered to the
// server where the protocol has an immediate answer. The agent's offer and monitor lists come
// back later through the user session service's relay.
#include "communication/handlers/webrtc.hpp"

#include <fmt/ranges.h>

#include "platforms/screen_capture.hpp"
#include "services/user_session_service.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {
namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.webrtc"); }

json field(const json& message, const char* key) {
  if (!message.is_object()) return json();
  auto it = message.find(key);
  return it == message.end() ? json() : *it;
}

// A user session id as the server sends it: text, or a number taken as its text.
std::string session_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return "";
}

// The WebRTC session's id as the message gave it (null when it gave none).
json error_message(const json& session_id, const std::string& error) {
  json out = {{"type", "webrtc_error"}};
  out["session_id"] = session_id;
  out["error"] = error;
  return out;
}

// webrtc_get_monitors names no WebRTC session: its error has no session_id.
json monitors_error(const std::string& error) { return json{{"type", "webrtc_error"}, {"error", error}}; }

bool tracked(services::UserSessionService& uss, const std::string& session_id) {
  for (const auto& id : uss.sessions_in_launch_order())
    if (id == session_id) return true;
  return false;
}

using Reply = std::optional<json>;

// The routing is plain code (it only queues frames); the handlers send what it answers. Kept
// out of the coroutines for GCC 12's sake (support/async.hpp).
Reply webrtc_start(const json& message, services::UserSessionService* uss) {
  const json session_id = field(message, "session_id");
  try {
    const json config = field(message, "config").is_object() ? message["config"] : json::object();
    std::string user_session = session_text(field(config, "user_session_id"));
    if (user_session.empty()) user_session = session_text(field(message, "user_session_id"));
    logger().info("[WEBRTC] Starting WebRTC session: {}, user_session_id: {}", args::text_of(session_id),
                  user_session.empty() ? "None" : user_session);
    std::string error;
    if (user_session.empty()) error = "WebRTC requires a user session. Please select a user session first.";
    else if (!uss) error = "User session service not available";
    else if (!tracked(*uss, user_session)) {
      error = "No user agent process tracked for session " + user_session;
      logger().info("[WEBRTC] Available user agents: {}", uss->sessions_in_launch_order());
      logger().info("[WEBRTC] IPC clients registered: {}", uss->ipc_clients());
    } else if (!uss->has_ipc_server()) error = "IPC server not available for user session routing";
    if (!error.empty()) {
      logger().error("[WEBRTC] {}", error);
      return error_message(session_id, error);
    }
    uss->forward_command(user_session, "webrtc_start", json{{"session_id", session_id}, {"config", config}});
    logger().info("[WEBRTC] Forwarded WebRTC start to user agent in session {}", user_session);
    return std::nullopt;
  } catch (const std::exception& e) {
    logger().error("[WEBRTC] Failed to start WebRTC: {}", e.what());
    return error_message(session_id, std::string("Failed to start WebRTC in user session: ") + e.what());
  }
}

// Answers and candidates share one route and never answer the server.
Reply route_signal(const json& message, services::UserSessionService* uss, const char* command, const char* key, const char* what) {
  const json session_id = field(message, "session_id");
  const std::string user_session = session_text(field(message, "user_session_id"));
  try {
    if (!uss || !uss->has_ipc_server()) {
      logger().error("[WEBRTC] User session service or IPC not available for {} routing", what);
    } else if (user_session.empty()) {
      logger().error("[WEBRTC] No user_session_id provided for {} routing", what);
    } else if (!tracked(*uss, user_session)) {
      logger().error("[WEBRTC] User agent not running for session {}", user_session);
    } else {
      uss->forward_command(user_session, command, json{{"session_id", session_id}, {key, field(message, key)}});
    }
  } catch (const std::exception& e) {
    logger().error("[WEBRTC] Failed to route {} for session {}: {}", what, args::text_of(session_id), e.what());
  }
  return std::nullopt;
}

Reply webrtc_answer(const json& message, services::UserSessionService* uss) {
  logger().info("[WEBRTC] Received answer for session: {}, user_session: {}", args::text_of(field(message, "session_id")),
                args::text_of(field(message, "user_session_id")));
  return route_signal(message, uss, "webrtc_answer", "answer", "answer");
}

Reply webrtc_ice_candidate(const json& message, services::UserSessionService* uss) {
  logger().info("[WEBRTC] Received ICE candidate for session: {}, user_session: {}",
                args::text_of(field(message, "session_id")), args::text_of(field(message, "user_session_id")));
  return route_signal(message, uss, "webrtc_ice_candidate", "candidate", "ICE candidate");
}

Reply webrtc_stop(const json& message, services::UserSessionService* uss) {
  const json session_id = field(message, "session_id");
  const std::string user_session = session_text(field(message, "user_session_id"));
  try {
    logger().info("[WEBRTC] Stopping WebRTC session: {}, user_session: {}", args::text_of(session_id),
                  args::text_of(field(message, "user_session_id")));
    if (!uss || !uss->has_ipc_server()) {
      logger().warn("[WEBRTC] User session service or IPC not available for stop routing");
    } else if (!user_session.empty() && tracked(*uss, user_session)) {
      uss->forward_command(user_session, "webrtc_stop", json{{"session_id", session_id}});
    } else {
      logger().warn("[WEBRTC] No valid user_session_id ({}) for stop command", user_session.empty() ? "None" : user_session);
    }
    return json{{"type", "webrtc_stopped"}, {"session_id", session_id}};
  } catch (const std::exception& e) {
    return error_message(session_id, e.what());
  }
}

Reply webrtc_monitor_switch(const json& message, services::UserSessionService* uss) {
  const json session_id = field(message, "session_id");
  try {
    const std::string user_session = session_text(field(message, "user_session_id"));
    if (!uss || !uss->has_ipc_server()) return error_message(session_id, "User session service not available");
    if (user_session.empty()) return error_message(session_id, "User session ID required");
    if (!tracked(*uss, user_session)) return error_message(session_id, "User agent not running for session " + user_session);
    const json monitor = field(message, "monitor");
    uss->forward_command(user_session, "webrtc_monitor_switch", json{{"session_id", session_id}, {"monitor", monitor}});
    return json{{"type", "webrtc_monitor_switched"}, {"session_id", session_id}, {"monitor", monitor}};
  } catch (const std::exception& e) {
    return error_message(session_id, e.what());
  }
}

// Null when the request went to a user agent (its list comes back through the relay); an
// error to answer when the named session has none; else "" and the service lists the monitors
// itself, off the loop (the display may be slow or absent).
std::optional<std::string> webrtc_get_monitors_route(const json& message, services::UserSessionService* uss) {
  if (!uss || !uss->has_ipc_server()) {
    logger().warn("[WEBRTC] User session service not available, using service monitors");
    return "";
  }
  // The session the server names, or (naming none) the first user agent launched.
  std::string target = session_text(field(message, "user_session_id"));
  if (!target.empty() && !tracked(*uss, target)) return "User agent not running for session " + target;
  if (target.empty()) {
    const auto sessions = uss->sessions_in_launch_order();
    if (sessions.empty()) {
      logger().warn("[WEBRTC] No user agents available, using service monitors");
      return "";
    }
    target = sessions.front();
  }
  uss->forward_command(target, "webrtc_get_monitors", json::object());
  logger().info("[WEBRTC] Forwarded monitor request to user agent in session {}", target);
  return std::nullopt;
}

json service_monitors() {
  try {
    auto capture = platforms::capture::open_screen_capture();
    json list = json::array();
    for (const auto& m : capture->get_monitors()) list.push_back(m.to_json());
    return json{{"type", "webrtc_monitors_list"}, {"monitors", std::move(list)}};
  } catch (const std::exception& e) {
    logger().error("[WEBRTC] Failed to get monitors: {}", e.what());
    return monitors_error(e.what());
  }
}

json data_of(const json& message) {
  const json data = field(message, "data");
  return data.is_object() ? data : json::object();
}

json failure(const std::string& error) { return json{{"success", false}, {"error", error}}; }

json start_remote_session(const json& data, services::UserSessionService* uss) {
  const std::string session = session_text(field(data, "session_id"));
  if (session.empty()) return failure("session_id is required");
  const json name = field(data, "session_name");
  const json requested_by = data.contains("requested_by") ? data["requested_by"] : json("unknown");
  logger().info("Starting WebRTC session '{}' in user session {} (requested by {})", args::text_of(name), session,
                args::text_of(requested_by));
  if (!uss) return failure("User session service not available");
  if (!tracked(*uss, session)) return failure("User agent not running for session " + session);
  if (!uss->has_ipc_server()) return failure("IPC server not available");
  if (!uss->forward_command(session, "webrtc_start",
                            json{{"session_name", name}, {"session_id", session}, {"requested_by", requested_by}}))
    return failure("Failed to send command to user agent: the user agent is not connected");
  logger().info("Sent WebRTC start command to user agent in session {}", session);
  return json{{"success", true},
              {"webrtc_session", {{"session_name", name}, {"session_id", session}, {"status", "starting"}}}};
}

json stop_remote_session(const json& data, services::UserSessionService* uss) {
  const std::string session = session_text(field(data, "session_id"));
  if (session.empty()) return failure("session_id is required");
  const json name = field(data, "session_name");
  logger().info("Stopping WebRTC session '{}' in user session {}", args::text_of(name), session);
  if (!uss) return failure("User session service not available");
  if (!uss->has_ipc_server()) return failure("IPC server not available");
  if (tracked(*uss, session)) {
    if (!uss->forward_command(session, "webrtc_stop", json{{"session_name", name}, {"session_id", session}}))
      return failure("Failed to send command to user agent: the user agent is not connected");
    logger().info("Sent WebRTC stop command to user agent in session {}", session);
  }
  return json{{"success", true}, {"message", "WebRTC session '" + args::text_of(name) + "' stopped"}};
}

// The dispatcher sends no handler results: these two are built as the protocol gives them and
// logged.
template <json (*Build)(const json&, services::UserSessionService*)>
Reply reported(const json& message, services::UserSessionService* uss, const char* what) {
  json result;
  try {
    result = Build(data_of(message), uss);
  } catch (const std::exception& e) {
    result = failure(e.what());
  }
  if (result.value("success", false)) logger().info("{}: {}", what, wire::dumps(result));
  else logger().warn("{} failed: {}", what, args::text_of(result.value("error", json())));
  return std::nullopt;
}
Reply start_webrtc_session(const json& message, services::UserSessionService* uss) { return reported<start_remote_session>(message, uss, "start_webrtc_session"); }
Reply stop_webrtc_session(const json& message, services::UserSessionService* uss) { return reported<stop_remote_session>(message, uss, "stop_webrtc_session"); }

template <Reply (*Route)(const json&, services::UserSessionService*)>
awaitable<void> answered(json message, HandlerContext context) {
  const Reply answer = Route(message, context.user_sessions);
  if (!answer || !context.channel) co_return;
  auto sending = context.channel->send(*answer);
  co_await std::move(sending);
}

awaitable<void> handle_webrtc_get_monitors(json message, HandlerContext context) {
  const auto route = webrtc_get_monitors_route(message, context.user_sessions);
  if (!route || !context.channel) co_return;
  if (!route->empty()) {
    const json refused = monitors_error(*route);
    auto sending = context.channel->send(refused);
    co_await std::move(sending);
    co_return;
  }
  const json answer = co_await run_blocking(service_monitors);
  auto sending = context.channel->send(answer);
  co_await std::move(sending);
}

}  // namespace

void register_webrtc_handlers(HandlerRegistry& registry) {
  registry.command_handler("webrtc_start", "communication.handlers.webrtc.handle_webrtc_start", answered<webrtc_start>);
  registry.command_handler("webrtc_answer", "communication.handlers.webrtc.handle_webrtc_answer", answered<webrtc_answer>);
  registry.command_handler("webrtc_ice_candidate", "communication.handlers.webrtc.handle_webrtc_ice_candidate",
                           answered<webrtc_ice_candidate>);
  registry.command_handler("webrtc_stop", "communication.handlers.webrtc.handle_webrtc_stop", answered<webrtc_stop>);
  registry.command_handler("webrtc_get_monitors", "communication.handlers.webrtc.handle_webrtc_get_monitors",
                           handle_webrtc_get_monitors);
  registry.command_handler("webrtc_monitor_switch", "communication.handlers.webrtc.handle_webrtc_monitor_switch",
                           answered<webrtc_monitor_switch>);
  registry.command_handler("start_webrtc_session", "communication.handlers.webrtc.handle_start_webrtc_session",
                           answered<start_webrtc_session>);
  registry.command_handler("stop_webrtc_session", "communication.handlers.webrtc.handle_stop_webrtc_session",
                           answered<stop_webrtc_session>);
}

}  // namespace tamber::communication::handlers

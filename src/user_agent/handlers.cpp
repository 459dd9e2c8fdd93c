// The user agent's commands: scripts as the session's user, status, shutdown, and the monitor
// listings (which answer empty until screen capture exists). Every command that expects an
// answer gets one, also when it fails.
#include "support/log.hpp"
#include "user_agent/user_agent_client.hpp"

namespace tamber::user_agent {
namespace {

using communication::HandlerContext;

spdlog::logger& logger() { return log::channel("user_agent.handlers"); }

std::string session_id_or(const char* otherwise) {
  const auto& s = state().working_session;
  return s.is_object() && s.contains("session_id") && s["session_id"].is_string() ? s["session_id"].get<std::string>()
                                                                                   : otherwise;
}

json data_of(const json& message) {
  auto it = message.find("data");
  return it != message.end() && it->is_object() ? *it : json::object();
}

json script_result(std::string out, std::string err, int code, double duration) {
  return json{{"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit_code", code}, {"duration", duration}};
}

json command_response(const std::string& command, json result, const json& message) {
  json response = {{"type", "command_response"},
                   {"command", command},
                   {"result", std::move(result)},
                   {"request_context", message.value("request_context", json())}};
  // The service relays only answers that name a request it sent.
  if (message.contains("request_id")) response["request_id"] = message["request_id"];
  return response;
}

json unknown_session() { return json{{"session_id", "unknown"}, {"user_id", "unknown"}, {"username", "unknown"}}; }

// The names are literals (const char*): a std::string built from a literal as a coroutine's
// by-value parameter trips GCC 12 (support/async.hpp).
awaitable<void> run_script(json message, HandlerContext context, const char* command, const char* shell, const char* label) {
  logger().info("[USER_AGENT] Received {} elevation request in session: {}", label, session_id_or("unknown"));
  const json data = data_of(message);
  const std::string script = data.contains("script") && data["script"].is_string() ? data["script"].get<std::string>() : "";
  json result;
  if (script.empty()) {
    logger().error("[USER_AGENT] No script provided in {} elevation request", label);
    result = script_result("", "No script provided", 1, 0);
  } else {
    logger().info("[USER_AGENT] Executing {} script as logged-in user with elevation", label);
    const json session = state().working_session.is_object() ? state().working_session : unknown_session();
    try {
      const std::string shell_type = shell;
      auto running = context.platform->run_script_as_user_elevated(script, shell_type, session);
      result = co_await std::move(running);
      logger().info("[USER_AGENT] {} execution completed with exit code: {}", label, wire::dumps(result.value("exit_code", json())));
    } catch (const std::exception& e) {
      logger().error("[USER_AGENT] Running the {} script failed: {}", label, e.what());
      result = script_result("", e.what(), 1, 0);
    }
  }
  auto response = command_response(command, std::move(result), message);
  auto sending = context.channel->send(response);
  co_await std::move(sending);
}

awaitable<void> run_bash(json message, HandlerContext context) {
  auto running = run_script(std::move(message), std::move(context), "run_bash_script_elevated", "bash", "bash");
  co_await std::move(running);
}

awaitable<void> run_powershell(json message, HandlerContext context) {
  auto running = run_script(std::move(message), std::move(context), "run_powershell_script_elevated", "powershell", "PowerShell");
  co_await std::move(running);
}

awaitable<void> shutdown(json, HandlerContext) {
  logger().info("Received shutdown command from service agent");
  state().shutdown_requested = true;
  if (state().stop) state().stop->set();
  co_return;
}

json heartbeat(const json& data) {
  return json{{"type", "heartbeat"},
              {"data", {{"timestamp", data.value("timestamp", json())},
                        {"session_id", session_id_or("") == "" ? json() : json(session_id_or(""))}}}};
}

awaitable<void> status(json message, HandlerContext context) {
  try {
    const json data = data_of(message);
    if (data.value("type", json()) != "heartbeat") co_return;
    auto answer = heartbeat(data);
    auto sending = context.channel->send(answer);
    co_await std::move(sending);
  } catch (const std::exception& e) {
    logger().error("Failed to handle status command: {}", e.what());
  }
}

json monitor_list(const json& data) {
  const std::string session = data.contains("session_id") && data["session_id"].is_string()
                                  ? data["session_id"].get<std::string>()
                                  : session_id_or("unknown");
  return json{{"type", "websocket_message"},
              {"data", {{"type", "monitor_list"}, {"session_id", session}, {"monitors", json::array()}}}};
}

// Screen capture arrives with the remote-control work; until then the lists are empty.
awaitable<void> get_monitors(json message, HandlerContext context) {
  try {
    logger().warn("[USER_AGENT] Failed to get monitors from screen service: screen capture is not available");
    auto answer = monitor_list(data_of(message));
    auto sending = context.channel->send(answer);
    co_await std::move(sending);
    logger().info("[USER_AGENT] Sent monitor information: 0 monitors");
  } catch (const std::exception& e) {
    logger().error("[USER_AGENT] Failed to handle get_monitors command: {}", e.what());
  }
}

json monitors_error() {
  return json{{"type", "webrtc_event"},
              {"data", {{"type", "error"}, {"error", "Failed to get monitors: screen capture is not available"}}}};
}

awaitable<void> webrtc_get_monitors(json, HandlerContext context) {
  logger().error("Failed to get WebRTC monitor list: screen capture is not available");
  auto answer = monitors_error();
  auto sending = context.channel->send(answer);
  co_await std::move(sending);
}

}  // namespace

communication::HandlerRegistry& command_handlers() {
  static communication::HandlerRegistry registry = [] {
    communication::HandlerRegistry r;
    r.command_handler("run_bash_script_elevated", "user_agent.handlers.run_bash", run_bash);
    r.command_handler("run_powershell_script_elevated", "user_agent.handlers.run_powershell", run_powershell);
    r.command_handler("shutdown", "user_agent.handlers.shutdown", shutdown);
    r.command_handler("status", "user_agent.handlers.status", status);
    r.command_handler("get_monitors", "user_agent.handlers.get_monitors", get_monitors);
    r.command_handler("webrtc_get_monitors", "user_agent.handlers.webrtc_get_monitors", webrtc_get_monitors);
    return r;
  }();
  return registry;
}

}  // namespace tamber::user_agent

// The user agent's commands, one handler per command type: scripts as the session's user,
// status, shutdown, the monitor listings and remote control. Every command that expects an
// answer gets one, also when it fails.

#include "platforms/secure_ipc.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"
#include "user_agent/commands.hpp"
#include "user_agent/user_agent_client.hpp"

namespace tamber::user_agent {
namespace {

using communication::HandlerContext;

spdlog::logger& logger() { return log::channel("user_agent.handlers"); }

std::string session_id_or(const UserAgent& agent, const char* otherwise) {
  const auto& s = agent.working_session;
  return s.is_object() && s.contains("session_id") && s["session_id"].is_string() ? s["session_id"].get<std::string>()
                                                                                   : otherwise;
}

json script_result(std::string out, std::string err, int code, double duration) {
  return json{{"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit_code", code}, {"duration", duration}};
}

json command_response(const std::string& command, json result, const commands::RunScript& request) {
  json response = {{"type", "command_response"},
                   {"command", command},
                   {"result", std::move(result)},
                   {"request_context", request.request_context}};
  // The service relays only answers that name a request it sent.
  if (!request.request_id.is_null()) response["request_id"] = request.request_id;
  return response;
}

json unknown_session() { return json{{"session_id", "unknown"}, {"user_id", "unknown"}, {"username", "unknown"}}; }

json unsent_response(const json& response, const std::string& reason) {
  json failed = response;
  failed["result"] = script_result("", "The script's result could not be sent to the service: " + reason, 1, 0);
  return failed;
}

// A result too large for one frame goes in parts; one that can't be sent at all still gets its
// request an answer, so that the server's call never waits for nothing.
awaitable<void> send_response(ChannelPtr channel, json response) {
  std::string failure;
  try {
    auto texts = platforms::ipc::command_response_texts(response);
    for (auto& text : texts) {
      auto sending = channel->send_text(std::move(text));
      co_await std::move(sending);
    }
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger().error("[USER_AGENT] Failed to send the command response: {}", failure);
  auto failed = unsent_response(response, failure);
  auto sending = channel->send(failed);
  co_await std::move(sending);
}

awaitable<void> handle(commands::RunScript request, HandlerContext context, UserAgent& agent) {
  const bool bash = request.shell == commands::Shell::bash;
  const char* command = bash ? "run_bash_script_elevated" : "run_powershell_script_elevated";
  const char* label = bash ? "bash" : "PowerShell";
  logger().info("[USER_AGENT] Received {} elevation request in session: {}", label, session_id_or(agent, "unknown"));
  json result;
  if (request.script.empty()) {
    logger().error("[USER_AGENT] No script provided in {} elevation request", label);
    result = script_result("", "No script provided", 1, 0);
  } else {
    logger().info("[USER_AGENT] Executing {} script as logged-in user with elevation", label);
    const json session = agent.working_session.is_object() ? agent.working_session : unknown_session();
    try {
      const std::string shell_type = bash ? "bash" : "powershell";
      auto running = context.platform->run_script_as_user_elevated(request.script, shell_type, session);
      result = co_await std::move(running);
      logger().info("[USER_AGENT] {} execution completed with exit code: {}", label, wire::dumps(result.value("exit_code", json())));
    } catch (const std::exception& e) {
      logger().error("[USER_AGENT] Running the {} script failed: {}", label, e.what());
      result = script_result("", e.what(), 1, 0);
    }
  }
  auto response = command_response(command, std::move(result), request);
  auto sending = send_response(context.channel, std::move(response));
  co_await std::move(sending);
}

awaitable<void> handle(commands::Shutdown, HandlerContext, UserAgent& agent) {
  logger().info("Received shutdown command from service agent");
  if (agent.webrtc) {
    auto stopping = agent.webrtc->stop_all_sessions();
    co_await std::move(stopping);
  }
  agent.shutdown_requested = true;
  if (agent.stop) agent.stop->set();
  co_return;
}

json heartbeat(const UserAgent& agent, const json& timestamp) {
  return json{{"type", "heartbeat"},
              {"data", {{"timestamp", timestamp},
                        {"session_id", session_id_or(agent, "") == "" ? json() : json(session_id_or(agent, ""))}}}};
}

awaitable<void> handle(commands::Status request, HandlerContext context, UserAgent& agent) {
  try {
    if (!request.heartbeat) co_return;
    auto answer = heartbeat(agent, request.timestamp);
    auto sending = context.channel->send(answer);
    co_await std::move(sending);
  } catch (const std::exception& e) {
    logger().error("Failed to handle status command: {}", e.what());
  }
}

// The monitors of this session's screen, read afresh; the capture is opened on first use.
std::vector<platforms::capture::Monitor> monitors(UserAgent& agent) {
  platforms::capture::ScreenCapture* capture = nullptr;
  {
    std::lock_guard guard(agent.capture_lock);
    if (!agent.capture) agent.capture = platforms::capture::open_screen_capture();
    capture = agent.capture.get();
  }
  return capture->get_monitors();
}

awaitable<std::vector<platforms::capture::Monitor>> list_monitors_off_loop(UserAgent* agent) {
  co_return co_await run_blocking([agent] { return monitors(*agent); });
}

json monitor_list(const UserAgent& agent, const commands::GetMonitors& request,
                  const std::vector<platforms::capture::Monitor>& found) {
  const std::string session = request.session_id ? *request.session_id : session_id_or(agent, "unknown");
  json reduced = json::array();
  for (const auto& m : found)
    reduced.push_back(json{{"index", m.index}, {"name", m.name}, {"primary", m.primary}, {"width", m.width}, {"height", m.height}});
  return json{{"type", "websocket_message"}, {"data", {{"type", "monitor_list"}, {"session_id", session}, {"monitors", reduced}}}};
}

json full_records(const std::vector<platforms::capture::Monitor>& found) {
  json list = json::array();
  for (const auto& m : found) list.push_back(m.to_json());
  return list;
}

awaitable<void> handle(commands::GetMonitors request, HandlerContext context, UserAgent& agent) {
  try {
    std::vector<platforms::capture::Monitor> found;
    try {
      auto listing = list_monitors_off_loop(&agent);
      found = co_await std::move(listing);
    } catch (const std::exception& e) {
      logger().warn("[USER_AGENT] Failed to get monitors from screen service: {}", e.what());
    }
    auto answer = monitor_list(agent, request, found);
    auto sending = context.channel->send(answer);
    co_await std::move(sending);
    logger().info("[USER_AGENT] Sent monitor information: {} monitors", found.size());
  } catch (const std::exception& e) {
    logger().error("[USER_AGENT] Failed to handle get_monitors command: {}", e.what());
  }
}

json monitors_event(const json& list) {
  return json{{"type", "webrtc_event"}, {"data", {{"type", "monitors_list"}, {"monitors", list}}}};
}
json monitors_error(const std::string& error) {
  return json{{"type", "webrtc_event"}, {"data", {{"type", "error"}, {"error", "Failed to get monitors: " + error}}}};
}
json monitors_list_message(const UserAgent& agent, const json& list) {
  return json{{"type", "monitors_list"},
              {"data", {{"monitors", list}, {"session_id", session_id_or(agent, "") == "" ? json() : json(session_id_or(agent, ""))}}}};
}

awaitable<void> handle(commands::WebrtcGetMonitors, HandlerContext context, UserAgent& agent) {
  json answer;
  try {
    auto listing = list_monitors_off_loop(&agent);
    const auto found = co_await std::move(listing);
    logger().info("Retrieved {} monitors for WebRTC", found.size());
    answer = monitors_event(full_records(found));
  } catch (const std::exception& e) {
    logger().error("Failed to get WebRTC monitor list: {}", e.what());
    answer = monitors_error(e.what());
  }
  auto sending = context.channel->send(answer);
  co_await std::move(sending);
}

awaitable<void> handle(commands::ListMonitors, HandlerContext context, UserAgent& agent) {
  try {
    auto listing = list_monitors_off_loop(&agent);
    const auto found = co_await std::move(listing);
    auto answer = monitors_list_message(agent, full_records(found));
    auto sending = context.channel->send(answer);
    co_await std::move(sending);
  } catch (const std::exception& e) {
    logger().error("Failed to list monitors: {}", e.what());
  }
}

json session_started(const std::string& id, json offer) {
  return json{{"type", "webrtc_event"}, {"data", {{"type", "session_started"}, {"session_id", id}, {"offer", std::move(offer)}}}};
}
json session_stopped(const json& id) {
  return json{{"type", "webrtc_event"}, {"data", {{"type", "session_stopped"}, {"session_id", id}}}};
}

awaitable<void> handle(commands::WebrtcStart request, HandlerContext context, UserAgent& agent) {
  try {
    const std::string& id = request.session_id;
    if (id.empty()) {
      logger().error("WebRTC start command missing session_id");
      co_return;
    }
    if (!agent.webrtc) co_return;
    auto starting = agent.webrtc->start_session(id, request.config);
    json offer = co_await std::move(starting);
    auto event = session_started(id, std::move(offer));
    auto sending = context.channel->send(event);
    co_await std::move(sending);
    logger().info("Started WebRTC session: {}", id);
  } catch (const std::exception& e) {
    logger().error("Failed to start WebRTC session: {}", e.what());
  }
}

awaitable<void> handle(commands::WebrtcAnswer request, HandlerContext, UserAgent& agent) {
  try {
    const std::string& id = request.session_id;
    if (id.empty() || request.answer.is_null() || !agent.webrtc) co_return;
    auto setting = agent.webrtc->set_remote_answer(id, request.answer);
    co_await std::move(setting);
    logger().debug("Set WebRTC answer for session: {}", id);
  } catch (const std::exception& e) {
    logger().error("Failed to set WebRTC answer: {}", e.what());
  }
}

awaitable<void> handle(commands::WebrtcIceCandidate request, HandlerContext, UserAgent& agent) {
  try {
    const std::string& id = request.session_id;
    if (id.empty() || request.candidate.is_null() || !agent.webrtc) co_return;
    agent.webrtc->add_ice_candidate(id, request.candidate);
    logger().debug("Added ICE candidate for session: {}", id);
  } catch (const std::exception& e) {
    logger().error("Failed to add ICE candidate: {}", e.what());
  }
  co_return;
}

awaitable<void> handle(commands::WebrtcMonitorSwitch request, HandlerContext, UserAgent& agent) {
  try {
    const std::string& id = request.session_id;
    if (id.empty() || request.monitor.is_null() || !agent.webrtc) co_return;
    agent.webrtc->switch_monitor(id, request.monitor);
    logger().info("Switched to monitor {} for session: {}", args::text_of(request.monitor), id);
  } catch (const std::exception& e) {
    logger().error("Failed to switch monitor: {}", e.what());
  }
  co_return;
}

awaitable<void> handle(commands::WebrtcStop request, HandlerContext context, UserAgent& agent) {
  try {
    logger().info("[WEBRTC_STOP] Starting webrtc_stop handler");
    const std::string& id = request.session_id;
    logger().info("[WEBRTC_STOP] Session ID: {}", id.empty() ? "None" : id);
    if (agent.webrtc) {
      if (!id.empty()) {
        auto stopping = agent.webrtc->stop_session(id);
        co_await std::move(stopping);
      } else {
        auto stopping = agent.webrtc->stop_all_sessions();
        co_await std::move(stopping);
      }
    }
    logger().info("[WEBRTC_STOP] Sending session_stopped notification via IPC");
    auto event = session_stopped(id.empty() ? json() : json(id));
    auto sending = context.channel->send(event);
    co_await std::move(sending);
    logger().info("[WEBRTC_STOP] Successfully stopped WebRTC session: {}", id.empty() ? "None" : id);
  } catch (const std::exception& e) {
    logger().error("[WEBRTC_STOP] Failed to stop WebRTC session: {}", e.what());
  }
}

awaitable<void> handle(commands::Unknown request, HandlerContext, UserAgent&) {
  logger().warn("[USER_AGENT] Unknown command: {}", request.name);
  co_return;
}

}  // namespace

// A plain function: the visiting lambda is made here, not in a coroutine's frame (GCC 12).
awaitable<void> handle_command(commands::Command command, communication::HandlerContext context, UserAgent& agent) {
  return std::visit([&context, &agent](auto& typed) { return handle(std::move(typed), std::move(context), agent); }, command);
}

}  // namespace tamber::user_agent

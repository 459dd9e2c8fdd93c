#include "communication/handlers/system_command.hpp"

#include "commands/command_handler.hpp"
#include "communication/handlers/resource_command.hpp"
#include "support/async.hpp"
#include "platforms/abstract_platform.hpp"
#include "services/user_session_service.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.system_command"); }

json command_response(const json& command, json result) {
  json r = json::object();
  r["type"] = "command_response";
  r["command"] = command;
  r["result"] = std::move(result);
  return r;
}

awaitable<void> handle_execute_command(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  logger().debug("[system_command] Processing system command");
  const json command = message.value("command", json(nullptr));
  const std::string name = command.is_string() ? command.get<std::string>() : "";
  json args = message.value("args", json::object());
  if (!args.is_object()) args = json::object();
  json reply;
  try {
    json result;
    bool refused = false;
    if (name == "install_updates" && !(args.value("install_all", json(false)) == json(true))) {
      std::vector<std::string> ids;
      const json listed = args.value("update_ids", json::array());
      if (listed.is_array())
        for (const auto& id : listed)
          if (id.is_string()) ids.push_back(id.get<std::string>());
      // Only what the latest check offered reaches the package manager.
      if (auto unknown = unknown_update_id(*context.result_cache, ids)) {
        result = json{{"status", "error"},
                      {"message", "Update \"" + *unknown + "\" is not among the available updates of the latest check"}};
        refused = true;
      }
    }
    if (!refused) {
      auto pending = run_long([name, args, platform = context.platform] { return commands::CommandHandler(platform).handle(name, args); });
      result = co_await std::move(pending);
      if (name == "check_available_updates" && result.value("status", json()) == "success")
        context.result_cache->remember("check_available_updates", result);
    }
    reply = command_response(command, std::move(result));
    logger().debug("[system_command] Command '{}' executed successfully", name);
  } catch (const std::exception& e) {
    logger().error("[system_command] Failed to execute command {}: {}", name, e.what());
    reply = command_response(command, json{{"status", "error"}, {"message", e.what()}});
  }
  logger().debug("{}", wire::dumps(reply));
  co_await ws->send(reply);
}

awaitable<void> handle_get_capabilities(json, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  logger().info("[system_command] Getting agent capabilities");
  json reply = json::object();
  reply["type"] = "capabilities_response";
  try {
    reply["capabilities"] = commands::CommandHandler::capabilities();
    logger().info("[system_command] Sent capabilities: {}", wire::dumps(reply["capabilities"]));
  } catch (const std::exception& e) {
    logger().error("[system_command] Failed to get capabilities: {}", e.what());
    reply["error"] = e.what();
  }
  co_await ws->send(reply);
}

// The sessions as the user session service sees them: every graphical session of the
// platform, and whether a user agent runs in it. Answered as "user_sessions" with the
// request's request_id echoed; without the service (--cli) the answer says so.
json session_entry(const platforms::UserSession& session, services::UserSessionService& uss) {
  const json d = session.to_dict();
  json entry = json::object();
  for (const char* key : {"session_id", "username", "session_name", "is_active", "is_console", "is_remote",
                          "is_disconnected", "display", "type", "state"})
    entry[key] = d[key];
  const auto agent = uss.user_agent_of(session.session_id);
  entry["user_agent_running"] = agent.has_value();
  if (agent) entry["user_agent_alive"] = agent->alive;
  return entry;
}

awaitable<void> handle_get_user_sessions(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  json reply = json::object();
  reply["type"] = "user_sessions";
  if (message.is_object() && message.contains("request_id")) reply["request_id"] = message["request_id"];
  json sessions = json::array();
  auto* uss = context.user_sessions;
  if (!uss || !context.platform) {
    reply["success"] = false;
    reply["error"] = "User session service not available";
  } else {
    try {
      auto* platform = context.platform;
      const auto found = co_await run_blocking([platform] { return platform->get_user_sessions(false); });
      for (const auto& session : found) sessions.push_back(session_entry(session, *uss));
      reply["success"] = true;
    } catch (const std::exception& e) {
      sessions = json::array();
      reply["success"] = false;
      reply["error"] = e.what();
    }
  }
  reply["sessions"] = std::move(sessions);
  co_await ws->send(reply);
}

}  // namespace

void register_system_command_handlers(HandlerRegistry& registry) {
  registry.command_handler("get_user_sessions", "communication.handlers.system_command.handle_get_user_sessions",
                           handle_get_user_sessions);
  registry.command_handler("execute_command", "communication.handlers.system_command.handle_execute_command", handle_execute_command);
  registry.command_handler("get_capabilities", "communication.handlers.system_command.handle_get_capabilities", handle_get_capabilities);
}

}  // namespace tamber::communication::handlers

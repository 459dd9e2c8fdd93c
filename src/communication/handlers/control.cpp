#include "communication/handlers/control.hpp"

#include "config.hpp"
#include "services/user_session_service.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {
namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.control"); }

json settings_of(const json& message) {
  auto it = message.find("configuration_settings");
  return it != message.end() && it->is_object() ? *it : json::object();
}

json system_tray_of(const json& settings) {
  auto it = settings.find("system_tray");
  return it == settings.end() ? json(1) : *it;
}

awaitable<void> handle_ack(json, HandlerContext) { co_return; }

// Stops every user agent when system_tray is off, launches the missing ones when it is on.
awaitable<void> apply_system_tray(services::UserSessionService* uss, json tray) {
  if (services::setting_is_off(tray)) {
    logger().info("System tray disabled - stopping all user agents");
    for (const auto& session : uss->sessions_with_user_agents()) {
      try {
        co_await uss->shutdown_user_agent(session);
        logger().info("Sent shutdown to user agent {}", session);
      } catch (const std::exception& e) {
        logger().warn("Failed to shutdown user agent {}: {}", session, e.what());
      }
    }
  } else {
    logger().info("System tray enabled - launching user agents for active sessions");
    try {
      co_await uss->launch_missing_user_agents();
    } catch (const std::exception& e) {
      logger().error("Error launching user agents on system_tray re-enable: {}", e.what());
    }
  }
}

awaitable<void> handle_registered(json message, HandlerContext context) {
  bool reached_flag = false;
  try {
    logger().debug("Registration confirmed by the server.");
    if (context.role == Role::user_agent) {
      logger().debug("User agent mode - tray handled by user agent client");
      co_return;
    }
    logger().debug("Service mode - handling registration");
    const json settings = settings_of(message);
    logger().info("Received configuration settings from server: {}", wire::dumps(settings));
    reached_flag = true;
    auto* uss = context.user_sessions;
    if (!uss) co_return;
    const bool first = uss->configuration_settings().empty();
    const json old_tray = system_tray_of(uss->configuration_settings());
    uss->set_configuration_settings(settings);
    logger().info("Stored configuration settings in user session service: {}", wire::dumps(settings));
    if (first) {
      const json tray = system_tray_of(settings);
      if (services::setting_is_off(tray)) {
        logger().info(
            "First configuration received with system_tray={} (differs from default) - triggering re-registration",
            wire::dumps(tray));
        try {
          if (context.reregister) {
            logger().info("Triggering immediate re-registration due to configuration change");
            co_await context.reregister();
          }
        } catch (const std::exception& e) {
          logger().warn("Failed to trigger re-registration after receiving configuration: {}", e.what());
        }
      } else {
        logger().debug("First configuration received with system_tray={} (matches default) - no re-registration needed",
                       wire::dumps(tray));
      }
    } else {
      logger().debug("Configuration already set - skipping re-registration in registered handler");
      // A changed system_tray acts at once, whichever message brings it: stored here silently,
      // a configuration_update that follows with the same value would see nothing to do.
      if (const json new_tray = system_tray_of(settings); services::setting_is_off(old_tray) != services::setting_is_off(new_tray)) {
        auto applying = apply_system_tray(uss, new_tray);
        co_await std::move(applying);
      }
    }
    uss->start_session_monitoring();
    logger().debug("Started session monitoring for user agents");
  } catch (const std::exception& e) {
    if (reached_flag) logger().debug("Could not start session monitoring: {}", e.what());
    else logger().warn("Failed to handle registration: {}", e.what());
  }
}

awaitable<void> handle_configuration_update(json message, HandlerContext context) {
  bool updating = false;
  try {
    logger().info("Received configuration update from server");
    const json settings = settings_of(message);
    logger().info("New configuration settings: {}", wire::dumps(settings));
    if (context.role == Role::user_agent) {
      logger().debug("User agent mode - configuration updates handled via IPC");
      co_return;
    }
    logger().debug("Service mode - updating configuration for user agents");
    auto* uss = context.user_sessions;
    if (!uss) co_return;
    updating = true;
    const json old_tray = system_tray_of(uss->configuration_settings());
    const json new_tray = system_tray_of(settings);
    uss->set_configuration_settings(settings);
    logger().info("Updated configuration settings: old_system_tray={}, new_system_tray={}", wire::dumps(old_tray),
                  wire::dumps(new_tray));
    if (settings_value_equal(old_tray, new_tray)) {
      logger().debug("System tray setting unchanged - no action needed");
      co_return;
    }
    logger().info("System tray setting changed ({} -> {}), triggering re-registration", wire::dumps(old_tray),
                  wire::dumps(new_tray));
    try {
      if (context.reregister) {
        logger().info("Triggering immediate re-registration due to configuration change");
        co_await context.reregister();
      }
    } catch (const std::exception& e) {
      logger().warn("Failed to trigger re-registration: {}", e.what());
    }
    auto applying = apply_system_tray(uss, new_tray);
    co_await std::move(applying);
  } catch (const std::exception& e) {
    if (updating) logger().error("Error updating configuration: {}", e.what());
    else logger().error("Error handling configuration update: {}", e.what());
  }
}

awaitable<void> handle_unregister(json, HandlerContext context) {
  // The HTTP exchange blocks; keep it off the event loop so pings go on meanwhile.
  const bool done = co_await run_long([] { return unregister_agent(); });
  if (done)
    if (context.shutdown) context.shutdown->set();
}

}  // namespace

std::string unregister_url(std::string url) {
  const std::string from = "/api/agenttoken", to = "/api/agentunregister";
  for (std::size_t pos = 0; (pos = url.find(from, pos)) != std::string::npos; pos += to.size()) url.replace(pos, from.size(), to);
  return url;
}

bool settings_value_equal(const json& a, const json& b) {
  auto numeric = [](const json& v) -> std::optional<double> {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
  };
  auto na = numeric(a), nb = numeric(b);
  if (na && nb) return *na == *nb;
  if (na || nb) return false;
  return a == b;
}

bool unregister_agent() {
  auto doc = config::load();
  if (!doc) {
    logger().error("Agent not configured, skipping unregister request.");
    return false;
  }
  const json agent = doc->contains("agent") && (*doc)["agent"].is_object() ? (*doc)["agent"] : json::object();
  if (!agent.contains("jwt") || !agent["jwt"].is_string() || agent["jwt"].get<std::string>().empty()) {
    logger().error("Agent token not configured, skipping unregister request.");
    return false;
  }
  if (!agent.contains("registration_url") || !agent["registration_url"].is_string() ||
      agent["registration_url"].get<std::string>().empty()) {
    logger().error("Registration url not configured, skipping unregister request.");
    return false;
  }
  http::Request req;
  req.method = "POST";
  req.url = unregister_url(agent["registration_url"].get<std::string>());
  req.headers = {{"Authorization", "Bearer " + agent["jwt"].get<std::string>()}, {"Content-Type", "application/json"}};
  req.body = "{}";
  req.timeout = std::chrono::seconds(30);
  req.max_body = 1u << 20;
  const auto res = http::request(req);
  if (!res.ok())
    throw std::runtime_error(std::to_string(res.status) + " " + res.reason + " for url '" + req.url + "'");
  auto answer = wire::parse(res.body);
  if (!answer) throw std::runtime_error("Unregister answer is not JSON");
  logger().debug("Agent unregistered successfully: {}", wire::dumps(*answer));
  config::delete_config();
  return true;
}

void register_control_handlers(HandlerRegistry& r) {
  r.command_handler("ack", "communication.handlers.control.handle_ack", handle_ack);
  r.command_handler("registered", "communication.handlers.control.handle_registered", handle_registered);
  r.command_handler("configuration_update", "communication.handlers.control.handle_configuration_update",
                    handle_configuration_update);
  r.command_handler("unregister", "communication.handlers.control.handle_unregister", handle_unregister);
}

}  // namespace tamber::communication::handlers

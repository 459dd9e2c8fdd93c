#include "communication/handlers/k8s_discover.hpp"

#include "communication/handlers/chunked_reply.hpp"
#include "services/k8s_service.hpp"
#include "support/async.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.k8s_discover"); }

json k8s_reply(json result, const std::string& error) {
  json reply = json::object();
  reply["type"] = "set_k8s_discover_result";
  reply["result"] = std::move(result);
  if (!error.empty()) reply["error"] = error;
  return reply;
}

awaitable<void> handle_k8s_discover(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  logger().debug("[k8s_discover] Starting Kubernetes discovery");
  const json location_value = message.value("deployment_location", json("outside"));
  const std::string location = location_value.is_string() ? location_value.get<std::string>() : "outside";
  const json config_value = message.value("kubeconfig_content", json(nullptr));
  const std::string kubeconfig = config_value.is_string() ? config_value.get<std::string>() : "";
  json reply;
  std::optional<k8s_shared::InventoryText> found;
  if (location == "outside" && kubeconfig.empty()) {
    const std::string problem = "No kubeconfig content provided for external agent deployment";
    logger().error("[k8s_discover] {}", problem);
    reply = k8s_reply(json::object(), problem);
  } else {
    std::optional<std::string> given;
    if (location == "inside") {
      logger().info("[k8s_discover] Using in-cluster configuration");
    } else {
      logger().info("[k8s_discover] Using provided kubeconfig");
      given = kubeconfig;
    }
    try {
      auto pending = run_long([given] {
        services::K8sService service(given);
        logger().info("[k8s_discover] Performing resource discovery...");
        k8s_shared::InventoryText inventory = service.discover_all_resources();
        service.cleanup();
        return inventory;
      });
      found = co_await std::move(pending);
      logger().info("[k8s_discover] Discovery complete. Found {} total resources with {} dependencies", found->resources,
                    found->dependencies);
    } catch (const std::exception& e) {
      logger().error("[k8s_discover] Kubernetes discovery failed: {}", e.what());
      reply = k8s_reply(json::object(), e.what());
    }
  }
  if (found) {
    // The inventory goes out as the text it was written as, never as a tree.
    reply = k8s_reply(nullptr, "");
    auto sending = send_chunked_reply(*ws, std::move(reply), std::move(found->pieces), "k8s_chunk", "[k8s_discover]");
    co_await std::move(sending);
    co_return;
  }
  auto sending = send_chunked_reply(*ws, std::move(reply), "k8s_chunk", "[k8s_discover]");
  co_await std::move(sending);
}

}  // namespace

void register_k8s_discover_handlers(HandlerRegistry& registry) {
  registry.command_handler("k8s_discover", "communication.handlers.k8s_discover.handle_k8s_discover", handle_k8s_discover);
}

}  // namespace tamber::communication::handlers

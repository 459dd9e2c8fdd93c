#include "communication/handlers/docker.hpp"

#include "communication/handlers/chunked_reply.hpp"
#include "services/docker_service.hpp"
#include "support/async.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {

using services::DockerDiscoveryService;

spdlog::logger& logger() { return log::channel("communication.handlers.docker"); }

json discover_reply(json result, const std::string& error) {
  json reply = json::object();
  reply["type"] = "set_docker_discover_result";
  reply["result"] = std::move(result);
  if (!error.empty()) reply["error"] = error;
  return reply;
}

std::size_t list_size(const json& resources, const char* kind) {
  return resources.contains(kind) && resources[kind].is_array() ? resources[kind].size() : 0;
}

awaitable<void> handle_docker_discover(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  logger().debug("[docker_discover] Starting Docker resource discovery");
  const auto docker_host = docker_host_of(message);
  const json tls_config = message.value("tls_config", json(nullptr));
  json reply;
  if (const std::string problem = services::docker_tls_problem(tls_config); !problem.empty()) {
    logger().error("[docker_discover] {}", problem);
    reply = discover_reply(json::object(), problem);
  } else {
    logger().info("[docker_discover] Connecting to Docker daemon at {}", docker_host.value_or("default location"));
    try {
      auto pending = run_long([docker_host, tls_config] {
        DockerDiscoveryService service(docker_host, tls_config);
        logger().info("[docker_discover] Performing Docker resource discovery...");
        return service.discover_all_resources();
      });
      json inventory = co_await std::move(pending);
      const json& r = inventory["resources"];
      const std::size_t containers = list_size(r, "containers"), images = list_size(r, "images"),
                        volumes = list_size(r, "volumes"), networks = list_size(r, "networks"), services = list_size(r, "services");
      logger().info(
          "[docker_discover] Discovery complete. Found {} total resources (containers: {}, images: {}, volumes: {}, "
          "networks: {}, services: {}) with {} dependencies",
          containers + images + volumes + networks + services, containers, images, volumes, networks, services,
          inventory["dependencies"].size());
      reply = discover_reply(std::move(inventory), "");
    } catch (const std::exception& e) {
      logger().error("[docker_discover] Docker discovery failed: {}", e.what());
      reply = discover_reply(json::object(), e.what());
    }
  }
  auto sending = send_chunked_reply(*ws, std::move(reply), "docker_chunk", "[docker_discover]");
  co_await std::move(sending);
}

awaitable<void> handle_docker_inspect(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  logger().debug("[docker_inspect] Processing Docker inspect command");
  const json id_value = message.value("container_id", json(nullptr));
  std::string id = id_value.is_string() ? id_value.get<std::string>() : "";
  const auto docker_host = docker_host_of(message);
  const json tls_config = message.value("tls_config", json(nullptr));
  if (id.starts_with("container-")) {
    const std::string original = id;
    id.erase(0, 10);
    logger().debug("[docker_inspect] Cleaned container ID from '{}' to: {}", original, id);
  }
  json reply = json::object();
  reply["type"] = "docker_inspect_result";
  if (id.empty()) {
    const std::string problem = "container_id is required for Docker inspect";
    logger().error("[docker_inspect] {}", problem);
    reply["result"] = json::object();
    reply["error"] = problem;
  } else {
    logger().info("[docker_inspect] Connecting to Docker daemon at {}", docker_host.value_or("default location"));
    try {
      auto pending = run_long([docker_host, tls_config, id] {
        DockerDiscoveryService service(docker_host, tls_config);
        service.initialize_client();
        logger().info("[docker_inspect] Inspecting container {}", id);
        return service.inspect_container(id);
      });
      reply["result"] = co_await std::move(pending);
      reply["error"] = nullptr;
      logger().info("[docker_inspect] Container inspect completed for {}", id);
    } catch (const std::exception& e) {
      logger().error("[docker_inspect] Failed to inspect container {}: {}", id, e.what());
      reply["result"] = json::object();
      reply["error"] = e.what();
    }
  }
  logger().debug("[docker_inspect] Sending inspect response");
  try {
    co_await ws->send(reply);
  } catch (const std::exception& e) {
    logger().error("[docker_inspect] Failed to send inspect response: {}", e.what());
  }
}

}  // namespace

std::optional<std::string> docker_host_of(const json& message) {
  const json v = message.value("docker_host", json(nullptr));
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

void register_docker_handlers(HandlerRegistry& registry) {
  registry.command_handler("docker_discover", "communication.handlers.docker.handle_docker_discover", handle_docker_discover);
  registry.command_handler("docker_inspect", "communication.handlers.docker.handle_docker_inspect", handle_docker_inspect);
}

}  // namespace tamber::communication::handlers

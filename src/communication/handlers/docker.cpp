#include "communication/handlers/docker.hpp"

#include "communication/handlers/resource_command.hpp"

#include "communication/handlers/chunked_reply.hpp"
#include "services/docker_service.hpp"
#include "support/async.hpp"
#include "support/json_args.hpp"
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
      auto pending = run_long([platform = context.platform, docker_host, tls_config] {
        DockerDiscoveryService service(docker_host, tls_config, platform);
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
      auto pending = run_long([platform = context.platform, docker_host, tls_config, id] {
        DockerDiscoveryService service(docker_host, tls_config, platform);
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

namespace {

// The Docker branch of execute_resource_command writes its lines where the resource commands do.
spdlog::logger& command_log() { return log::channel("communication.handlers.resource_command"); }

// The options a Docker container command takes, read strictly: a wrong type is an error
// answered to the server, never a silent default.
std::string docker_options(const std::string& command, const json& message, json& options) {
  options = json::object();
  auto take = [&](const char* key, auto valid, const char* rule) -> std::string {
    if (!message.contains(key) || message[key].is_null()) return "";
    if (!valid(message[key])) return std::string("Invalid ") + key + ": " + rule;
    options[key] = message[key];
    return "";
  };
  auto whole = [](const json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 86400; };
  auto flag = [](const json& v) { return v.is_boolean(); };
  if (command == "stop" || command == "restart") return take("timeout", whole, "a whole number of seconds from 0 to 86400");
  if (command == "remove") return take("force", flag, "true or false");
  if (command == "logs") {
    std::string problem = take("tail", [](const json& v) { return (v.is_number_integer() && v.get<std::int64_t>() >= 0) || v == "all"; },
                               "a whole number of lines or \"all\"");
    if (problem.empty()) problem = take("timestamps", flag, "true or false");
    return problem;
  }
  return "";
}

}  // namespace

awaitable<void> docker_resource_command(json message, ChannelPtr ws, platforms::AbstractPlatform* platform) {
  const std::string resource_type = args::text_or_empty(message, "resource_type");
  if (resource_type != "host" && resource_type != "container") co_return;
  json resource_id = message.value("resource_id", json(nullptr));
  const json command_id = message.value("command_id", json(nullptr));
  const json tls_config = message.value("tls_config", json(nullptr));
  const bool container = resource_type == "container";
  std::string check;
  if (container && !args::truthy(resource_id)) check = "container_id is required for Docker commands";
  else if (!args::truthy(command_id)) check = container ? "action is required for Docker commands" : "command_id is required for Docker host commands";
  else check = services::docker_tls_problem(tls_config);
  json reply;
  if (!check.empty()) {
    command_log().error("[docker_command] {}", check);
    reply = resource_command_reply("", "", "docker", json::object(), check);
  } else {
    if (!container && !args::truthy(resource_id)) resource_id = "host";
    const auto docker_host = docker_host_of(message);
    const std::string id_text = resource_id.is_string() ? resource_id.get<std::string>() : wire::dumps(resource_id);
    const std::string command_text = command_id.is_string() ? command_id.get<std::string>() : wire::dumps(command_id);
    command_log().debug("[docker_command] Connecting to Docker daemon at {}", docker_host.value_or("default location"));
    try {
      auto pending = run_long([platform, docker_host, tls_config, container, id_text, command_text, message] {
        services::DockerDiscoveryService service(docker_host, tls_config, platform);
        std::pair<json, json> out;
        if (container) {
          const std::string simple = command_text.starts_with("docker_container_") ? command_text.substr(17) : command_text;
          json options;
          const std::string problem = docker_options(simple, message, options);
          out.first = problem.empty() ? service.execute_container_command(id_text, simple, options)
                                      : json{{"status", "error"}, {"message", problem}};
          try {
            out.second = service.get_resource_available_commands(id_text, "container");
          } catch (const std::exception& e) {
            command_log().warn("[docker_command] Failed to get updated commands: {}", e.what());
            out.second = json::array();
          }
        } else {
          const std::string simple = command_text.starts_with("docker_host_") ? command_text.substr(12) : command_text;
          out.first = service.execute_host_command(simple);
          out.second = services::DockerDiscoveryService::generate_host_commands();
        }
        return out;
      });
      auto [result, updated] = co_await std::move(pending);
      reply = resource_command_reply(resource_id, command_id, "docker", std::move(result), "", std::move(updated));
    } catch (const std::exception& e) {
      if (container) command_log().error("[docker_command] Failed to execute {} on container {}: {}", command_text, id_text, e.what());
      else command_log().error("[docker_command] Failed to execute host command {}: {}", command_text, e.what());
      reply = resource_command_reply(resource_id, command_id, "docker", json::object(), e.what());
    }
  }
  try {
    co_await ws->send(reply);
  } catch (const std::exception& e) {
    command_log().error("[docker_command] Failed to send command response: {}", e.what());
  }
}


}  // namespace tamber::communication::handlers

#include "communication/handlers/get_resource_commands.hpp"

#include "communication/handlers/docker.hpp"
#include "services/docker_service.hpp"
#include "support/async.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.get_resource_commands"); }

struct Entry {
  const char* type;
  const char* id;
  const char* name;
  const char* description;
  const char* category;
  bool destructive;
};

constexpr Entry AGENT_CATALOGUE[] = {
    {"service", "agent_service_start", "Start Service", "Start the service", "lifecycle", false},
    {"service", "agent_service_stop", "Stop Service", "Stop the service", "lifecycle", false},
    {"service", "agent_service_restart", "Restart Service", "Restart the service", "lifecycle", false},
    {"service", "agent_service_status", "Service Status", "Check service status", "monitoring", false},
    {"process", "agent_process_kill", "Kill Process", "Terminate the process", "lifecycle", false},
    {"process", "agent_process_info", "Process Info", "Get detailed process information", "monitoring", false},
    {"file", "agent_file_read", "Read File", "Read file contents", "file_ops", false},
    {"file", "agent_file_write", "Write File", "Write to file", "file_ops", false},
    {"file", "agent_file_delete", "Delete File", "Delete the file", "file_ops", true},
    {"agent", "agent_update", "Update Agent", "Check for and install agent updates", "maintenance", false},
    {"agent", "agent_restart_system", "Restart System", "Restarts the entire system", "lifecycle", true},
    {"agent", "agent_poweroff_system", "Power Off System", "Powers off the entire system", "lifecycle", true},
    {"agent", "agent_suspend_system", "Suspend System", "Suspends the system to low-power sleep mode", "lifecycle", true},
    {"agent", "agent_clear_dns", "Clear DNS Cache", "Clear the system DNS cache", "network", false},
    {"agent", "agent_cleanup_temp", "Clean Temp Files", "Clean temporary files and caches", "maintenance", false},
};

json descriptor(const Entry& e) {
  json d = json::object();
  d["command_id"] = e.id;
  d["name"] = e.name;
  d["description"] = e.description;
  d["category"] = e.category;
  if (e.destructive) d["destructive"] = true;
  return d;
}

std::string text_of(const json& v) { return args::text_of(v, ""); }

json commands_reply(json commands, const std::string& error, const json& resource_id, const json& connector) {
  json r = json::object();
  r["type"] = "set_resource_commands_result";
  r["commands"] = std::move(commands);
  if (!error.empty()) r["error"] = error;
  if (!text_of(resource_id).empty()) r["resource_id"] = resource_id;
  if (!text_of(connector).empty()) r["connector_type"] = connector;
  return r;
}

awaitable<void> handle_get_resource_commands(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  logger().debug("[get_resource_commands] Processing get resource commands request");
  const json connector = message.value("connector_type", json(nullptr));
  const json resource_id = message.value("resource_id", json(nullptr));
  const json type_value = message.value("resource_type", json(nullptr));
  const std::string connector_text = text_of(connector), id_text = text_of(resource_id), type_text = text_of(type_value);
  json reply;
  if (connector_text.empty() || id_text.empty()) {
    const std::string problem = connector_text.empty() ? "connector_type is required" : "resource_id is required";
    logger().error("[get_resource_commands] {}", problem);
    reply = commands_reply(json::array(), problem, resource_id, connector);
  } else if (connector_text != "docker" && connector_text != "kubernetes" && connector_text != "agent") {
    const std::string problem = "Unsupported connector_type: " + connector_text;
    logger().warn("[get_resource_commands] {}", problem);
    reply = commands_reply(json::array(), problem, resource_id, connector);
  } else {
    try {
      json commands;
      if (connector_text == "docker") {
        const json tls_config = message.value("tls_config", json(nullptr));
        if (const std::string problem = services::docker_tls_problem(tls_config); !problem.empty()) throw std::runtime_error(problem);
        const auto docker_host = docker_host_of(message);
        logger().info("[get_resource_commands] Connecting to Docker daemon at {}", docker_host.value_or("default location"));
        const std::string type = type_text.empty() ? "container" : type_text;
        auto pending = run_long([platform = context.platform, docker_host, tls_config, id_text, type] {
          services::DockerDiscoveryService service(docker_host, tls_config, platform);
          return service.get_resource_available_commands(id_text, type);
        });
        commands = co_await std::move(pending);
      } else if (connector_text == "kubernetes") {
        logger().debug("[get_resource_commands] K8s resource commands not yet implemented for {} {}", type_text, id_text);
        commands = kubernetes_command_catalogue();
      } else {
        logger().info("[get_resource_commands] Getting agent commands for {} {}", type_text, id_text);
        commands = agent_command_catalogue(type_text);
      }
      logger().info("[get_resource_commands] Successfully retrieved {} commands for {} {} {}", commands.size(), connector_text,
                    type_text, id_text);
      reply = commands_reply(std::move(commands), "", resource_id, connector);
    } catch (const std::exception& e) {
      logger().error("[get_resource_commands] Failed to get commands for {} {} {}: {}", connector_text, type_text, id_text, e.what());
      reply = commands_reply(json::array(), e.what(), resource_id, connector);
    }
  }
  logger().debug("[get_resource_commands] Sending commands response with {} commands for {} resource {}", reply["commands"].size(),
                 connector_text, id_text);
  co_await ws->send(reply);
}

}  // namespace

json agent_command_catalogue(const std::string& resource_type) {
  json out = json::array();
  for (const Entry& e : AGENT_CATALOGUE)
    if (resource_type == e.type) out.push_back(descriptor(e));
  return out;
}

json kubernetes_command_catalogue() {
  return json::array({descriptor({"", "k8s_describe", "Describe", "Get detailed resource information", "monitoring", false}),
                      descriptor({"", "k8s_logs", "View Logs", "View resource logs", "monitoring", false})});
}

void register_get_resource_commands_handlers(HandlerRegistry& registry) {
  registry.command_handler("get_resource_commands", "communication.handlers.get_resource_commands.handle_get_resource_commands",
                           handle_get_resource_commands);
}

}  // namespace tamber::communication::handlers

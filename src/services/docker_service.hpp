#pragma once
// The Docker discovery service: the inventory of one daemon (containers with live statistics,
// images, volumes, networks, Swarm services, their dependencies, the daemon's description),
// a fresh look at one container, and the container and host commands. One object serves one
// request; every call blocks and belongs on a worker thread.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/docker_api.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}

namespace tamber::services {

// "Incomplete TLS configuration: ..." when tls_config is a non-empty object lacking one of
// the three files; "" otherwise (absent and empty count as no TLS).
std::string docker_tls_problem(const json& tls_config);

class DockerDiscoveryService {
 public:
  // Nothing is contacted here. The platform restarts the daemon (null: no way to).
  DockerDiscoveryService(std::optional<std::string> docker_host, json tls_config, platforms::AbstractPlatform* platform);
  ~DockerDiscoveryService();

  // Opens the client and pings the daemon. A named docker_host that does not answer is an
  // error: the request never falls back to another daemon.
  void initialize_client();
  json discover_all_resources();
  json inspect_container(const std::string& container_id);
  json execute_container_command(const std::string& container_id, const std::string& command, const json& options);
  json execute_host_command(const std::string& command);
  json get_resource_available_commands(const std::string& resource_id, const std::string& resource_type = "container");
  void cleanup();

  static json generate_container_commands(const std::string& status);
  static json generate_host_commands();

 private:
  DockerApi& api();
  // stats: the statistics read beforehand for running containers (read here when absent).
  json container_record(const json& inspect, bool with_mounts_and_sizes, const std::map<std::string, json>* stats = nullptr);
  json container_stats(const std::string& id);
  std::map<std::string, json> running_stats(const std::vector<std::string>& ids);

  std::optional<std::string> docker_host_;
  json tls_config_;
  platforms::AbstractPlatform* platform_;
  std::optional<DockerApi> api_;
};

// Pieces of the records, exposed for tests.
json docker_port_bindings(const json& network_settings);
json docker_stats_summary(const json& stats);
std::pair<std::string, std::string> docker_repository_and_tag(const json& repo_tags);
json docker_dependencies(const json& containers, const json& images, const json& volumes, const json& networks,
                         const json& services);

}  // namespace tamber::services

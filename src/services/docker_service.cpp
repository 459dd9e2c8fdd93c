#include "services/docker_service.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <thread>

#include "platforms/abstract_platform.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace tamber::services {

namespace {

spdlog::logger& logger() { return log::channel("services.docker_service"); }

// Containers described at once during a discovery: each costs an inspect call and, when
// running, a statistics read that the daemon answers only after its next sample (one to two
// seconds of waiting, little work), so the bound is wide.
constexpr std::size_t DISCOVERY_THREADS = 32;
// Statistics requests in flight at once (each an open connection to the daemon, no thread).
constexpr std::size_t STATS_AT_ONCE = 256;

double round2(double v) { return std::round(v * 100.0) / 100.0; }

const json& at(const json& j, const char* key) {
  static const json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

json or_empty_object(const json& v) { return v.is_object() ? v : json::object(); }
json or_empty_list(const json& v) { return v.is_array() ? v : json::array(); }
json or_empty_text(const json& v) { return v.is_null() ? json("") : v; }
std::int64_t number(const json& v) { return v.is_number() ? v.get<std::int64_t>() : 0; }

std::string short_id(const std::string& id) { return id.substr(0, 12) + "..."; }

json descriptor(const char* id, const char* name, const char* description, const char* category, bool destructive = false) {
  json d = json::object();
  d["command_id"] = id;
  d["name"] = name;
  d["description"] = description;
  d["category"] = category;
  if (destructive) d["destructive"] = true;
  return d;
}

json error_result(const std::string& message) { return json{{"status", "error"}, {"message", message}}; }

template <typename F>
json each_or_empty(const char* kind, F gather) {
  try {
    return gather();
  } catch (const std::exception& e) {
    logger().error("Failed to discover {}: {}", kind, e.what());
    return json::array();
  }
}

// Waits 2 s (the answer goes out first), then restarts the host's Docker service; on a thread
// of its own.
void restart_daemon(platforms::AbstractPlatform* platform, const std::string& system) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  logger().debug("Performing Docker daemon restart on {}...", system);
  try {
    if (!platform) {
      logger().warn("Unknown system type: {}, no way to restart the Docker daemon", system);
      return;
    }
    for (const auto& step : platform->host_actions().docker_restart()) {
      subprocess::Options options;
      options.timeout = std::chrono::minutes(5);
      auto done = platform->run_subprocess_clean(step, options);
      if (done.exit_code != 0) {
        logger().error("Failed to execute Docker daemon restart command: {} exited with {}: {}", step[0], done.exit_code,
                       text::trim(done.err));
        return;
      }
    }
  } catch (const std::exception& e) {
    logger().error("Docker daemon restart failed: {}", e.what());
  }
}

}  // namespace

std::string docker_tls_problem(const json& tls_config) {
  if (!tls_config.is_object() || tls_config.empty()) return "";
  for (const char* key : {"client_cert", "client_key", "ca_cert"})
    if (!tls_config.contains(key)) return "Incomplete TLS configuration: client_cert, client_key, and ca_cert are required";
  return "";
}

json docker_port_bindings(const json& network_settings) {
  json out = json::array();
  const json& ports = at(network_settings, "Ports");
  if (!ports.is_object()) return out;
  for (auto it = ports.begin(); it != ports.end(); ++it) {
    const json& bindings = it.value();
    if (!bindings.is_array() || bindings.empty()) {
      out.push_back({{"container_port", it.key()}, {"host_ip", ""}, {"host_port", ""}});
      continue;
    }
    for (const auto& b : bindings)
      out.push_back({{"container_port", it.key()},
                     {"host_ip", at(b, "HostIp").is_string() ? at(b, "HostIp") : json("")},
                     {"host_port", at(b, "HostPort").is_string() ? at(b, "HostPort") : json("")}});
  }
  return out;
}

json docker_stats_summary(const json& stats) {
  const json& cpu = at(stats, "cpu_stats");
  const json& pre = at(stats, "precpu_stats");
  const json& cpu_total = at(at(cpu, "cpu_usage"), "total_usage");
  const json& pre_total = at(at(pre, "cpu_usage"), "total_usage");
  double cpu_percent = 0.0;
  const double system_delta = static_cast<double>(number(at(cpu, "system_cpu_usage")) - number(at(pre, "system_cpu_usage")));
  if (cpu_total.is_number() && pre_total.is_number() && system_delta > 0) {
    const double cpu_delta = static_cast<double>(number(cpu_total) - number(pre_total));
    const std::int64_t online = at(cpu, "online_cpus").is_number() ? number(at(cpu, "online_cpus")) : 1;
    cpu_percent = round2(cpu_delta / system_delta * static_cast<double>(online) * 100.0);
  }
  const json& memory = at(stats, "memory_stats");
  const std::int64_t usage = number(at(memory, "usage")), limit = number(at(memory, "limit"));
  std::int64_t rx = 0, tx = 0, read = 0, write = 0;
  const json& networks = at(stats, "networks");
  if (networks.is_object())
    for (const auto& [name, n] : networks.items()) {
      rx += number(at(n, "rx_bytes"));
      tx += number(at(n, "tx_bytes"));
    }
  const json& io = at(at(stats, "blkio_stats"), "io_service_bytes_recursive");
  if (io.is_array())
    for (const auto& entry : io) {
      const json& op = at(entry, "op");
      if (op == "read") read += number(at(entry, "value"));
      else if (op == "write") write += number(at(entry, "value"));
    }
  json out = json::object();
  out["cpu_percent"] = cpu_percent;
  out["memory_usage"] = usage;
  out["memory_limit"] = limit;
  out["memory_percent"] = limit > 0 ? json(round2(static_cast<double>(usage) / static_cast<double>(limit) * 100.0)) : json(0);
  out["network_rx_bytes"] = rx;
  out["network_tx_bytes"] = tx;
  out["block_read_bytes"] = read;
  out["block_write_bytes"] = write;
  out["pids"] = number(at(at(stats, "pids_stats"), "current"));
  out["timestamp"] = at(stats, "read").is_string() ? at(stats, "read") : json("");
  return out;
}

std::pair<std::string, std::string> docker_repository_and_tag(const json& repo_tags) {
  const std::string first = repo_tags.is_array() && !repo_tags.empty() && repo_tags[0].is_string() ? repo_tags[0].get<std::string>()
                                                                                                 : "<none>:<none>";
  if (first.find(':') != std::string::npos && first != "<none>:<none>") {
    const auto colon = first.rfind(':');
    return {first.substr(0, colon), first.substr(colon + 1)};
  }
  return {first, first == "<none>:<none>" ? "<none>" : "latest"};
}

json docker_dependencies(const json& containers, const json& images, const json& volumes, const json& networks,
                         const json& services) {
  json deps = json::array();
  auto add = [&](const std::string& from, const std::string& to, const char* type) {
    deps.push_back({{"from_uid", from}, {"to_uid", to}, {"dependency_type", type}});
  };
  try {
    for (const auto& c : containers) {
      const std::string from = "container-" + c["container_id"].get<std::string>();
      for (const auto& i : images)
        if (i["image_id"] == c["image_id"]) {
          add(from, "image-" + i["image_id"].get<std::string>(), "uses_image");
          break;
        }
      // A volume mount names its volume; older daemons give only the data path, which is
      // the volume's mountpoint.
      for (const auto& v : volumes) {
        bool mounted = false;
        for (const auto& m : c["mounts"])
          if (m["type"] == "volume" && (m.value("name", json()) == v["name"] || (m["source"].is_string() && m["source"] == v["mountpoint"])))
            mounted = true;
        if (mounted) add(from, "volume-" + v["name"].get<std::string>(), "mounts_volume");
      }
      const json& attached = at(c["network_settings"], "Networks");
      if (attached.is_object())
        for (const auto& [name, ignored] : attached.items())
          for (const auto& n : networks)
            if (n["name"] == name) {
              add(from, "network-" + n["network_id"].get<std::string>(), "uses_network");
              break;
            }
    }
    for (const auto& s : services) {
      const std::string from = "service-" + s["service_id"].get<std::string>();
      for (const auto& i : images) {
        const json& tags = i["repo_tags"];
        if (tags.is_array() && std::find(tags.begin(), tags.end(), s["image"]) != tags.end()) {
          add(from, "image-" + i["image_id"].get<std::string>(), "uses_image");
          break;
        }
      }
      for (const auto& n : s["networks"])
        if (at(n, "Target").is_string()) add(from, "network-" + at(n, "Target").get<std::string>(), "uses_network");
    }
    logger().debug("Built {} dependency relationships", deps.size());
  } catch (const std::exception& e) {
    logger().error("Failed to build dependencies: {}", e.what());
  }
  return deps;
}

DockerDiscoveryService::DockerDiscoveryService(std::optional<std::string> docker_host, json tls_config,
                                               platforms::AbstractPlatform* platform)
    : docker_host_(std::move(docker_host)), tls_config_(std::move(tls_config)), platform_(platform) {}

DockerDiscoveryService::~DockerDiscoveryService() { cleanup(); }

void DockerDiscoveryService::initialize_client() {
  try {
    DockerApi api(docker_endpoint(docker_host_, tls_config_));
    api.ping();
    api_.emplace(std::move(api));
    logger().debug("Successfully connected to Docker daemon");
  } catch (const std::exception& e) {
    logger().error("Failed to connect to Docker daemon: {}", e.what());
    throw;
  }
}

DockerApi& DockerDiscoveryService::api() {
  if (!api_) initialize_client();
  return *api_;
}

void DockerDiscoveryService::cleanup() {
  // Each call opens its own connection; closing the client only forgets it.
  api_.reset();
}

json DockerDiscoveryService::container_stats(const std::string& id) {
  try {
    return docker_stats_summary(api().get("/containers/" + id + "/stats?stream=false", std::chrono::seconds(30)));
  } catch (const std::exception& e) {
    logger().warn("Failed to get stats for container {}: {}", id, e.what());
    return nullptr;
  }
}

// Asked all at once on one event loop: the daemon answers a statistics request only after its
// one-second sampling interval, so containers read one after another, or a pool's worth at a
// time, cost a second per round.
std::map<std::string, json> DockerDiscoveryService::running_stats(const std::vector<std::string>& ids) {
  std::map<std::string, json> out;
  if (ids.empty()) return out;
  asio::io_context loop(1);
  std::size_t next = 0;
  const auto worker = [&]() -> awaitable<void> {
    while (next < ids.size()) {
      const std::string id = ids[next++];
      json summary;
      try {
        std::string path = "/containers/" + id + "/stats?stream=false";  // named: see support/async.hpp (GCC 12)
        auto asking = api_->async_get(std::move(path), std::chrono::seconds(30));
        const json stats = co_await std::move(asking);
        summary = docker_stats_summary(stats);
      } catch (const std::exception& e) {
        logger().warn("Failed to get stats for container {}: {}", id, e.what());
      }
      out[id] = std::move(summary);
    }
  };
  for (std::size_t w = 0; w < std::min(ids.size(), STATS_AT_ONCE); ++w) asio::co_spawn(loop, worker(), asio::detached);
  loop.run();
  return out;
}

json DockerDiscoveryService::container_record(const json& inspect, bool full, const std::map<std::string, json>* stats) {
  const json& config = at(inspect, "Config");
  const json& state = at(inspect, "State");
  const json& host_config = at(inspect, "HostConfig");
  const std::string id = at(inspect, "Id").get<std::string>();
  std::string name = at(inspect, "Name").is_string() ? at(inspect, "Name").get<std::string>() : "";
  if (name.starts_with("/")) name.erase(0, 1);
  const std::string status = at(state, "Status").is_string() ? at(state, "Status").get<std::string>() : "";
  std::string command;
  if (at(config, "Cmd").is_array())
    for (const auto& part : at(config, "Cmd")) command += (command.empty() ? "" : " ") + (part.is_string() ? part.get<std::string>() : part.dump());
  json r = json::object();
  r["container_id"] = id;
  r["name"] = name;
  r["image"] = or_empty_text(at(config, "Image"));
  r["status"] = status;
  r["state"] = status;
  r["created"] = or_empty_text(at(inspect, "Created"));
  r["ports"] = docker_port_bindings(at(inspect, "NetworkSettings"));
  r["labels"] = or_empty_object(at(config, "Labels"));
  if (full) {
    json mounts = json::array();
    if (at(inspect, "Mounts").is_array())
      for (const auto& m : at(inspect, "Mounts")) {
        json entry = {{"type", at(m, "Type")},       {"source", at(m, "Source")}, {"destination", at(m, "Destination")},
                      {"mode", at(m, "Mode")},       {"rw", at(m, "RW")},         {"propagation", at(m, "Propagation")}};
        // The volume's name, kept aside for the dependency rule and removed before sending.
        if (at(m, "Name").is_string()) entry["name"] = at(m, "Name");
        mounts.push_back(std::move(entry));
      }
    r["mounts"] = std::move(mounts);
  }
  r["network_settings"] = at(inspect, "NetworkSettings");
  r["image_id"] = or_empty_text(at(inspect, "Image"));
  r["command"] = command;
  r["environment"] = or_empty_list(at(config, "Env"));
  r["restart_policy"] = or_empty_object(at(host_config, "RestartPolicy"));
  if (full) {
    r["log_config"] = or_empty_object(at(host_config, "LogConfig"));
    r["size_rw"] = nullptr;
    r["size_root_fs"] = nullptr;
  }
  if (text::lower(status) != "running") r["stats"] = nullptr;
  else if (stats && stats->contains(id)) r["stats"] = stats->at(id);
  else r["stats"] = container_stats(id);
  return r;
}

json DockerDiscoveryService::discover_all_resources() {
  try {
    api();
  } catch (const std::exception& e) {
    logger().error("Failed to discover Docker resources: {}", e.what());
    cleanup();
    throw;
  }
  logger().info("Starting Docker resource discovery");
  json containers = each_or_empty("containers", [&] {
    const json list = api().get_list("/containers/json?all=1");
    std::vector<std::string> running;
    for (const auto& entry : list)
      if (at(entry, "State") == "running" && at(entry, "Id").is_string() && valid_container_ref(at(entry, "Id").get<std::string>()))
        running.push_back(at(entry, "Id").get<std::string>());
    const auto stats = running_stats(running);
    // Described side by side (see DISCOVERY_THREADS), the records kept in the daemon's order.
    asio::thread_pool pool(std::min<std::size_t>(DISCOVERY_THREADS, std::max<std::size_t>(1, list.size())));
    std::vector<std::future<json>> records;
    for (const auto& entry : list) {
      const std::string id = at(entry, "Id").is_string() ? at(entry, "Id").get<std::string>() : "";
      if (!valid_container_ref(id)) {
        logger().warn("Skipping a container without a valid id");
        continue;
      }
      auto task = std::make_shared<std::packaged_task<json()>>([this, id, &stats] {
        try {
          return container_record(api_->get("/containers/" + id + "/json"), true, &stats);
        } catch (const std::exception& e) {
          logger().warn("Failed to process container {}: {}", id, e.what());
          return json(nullptr);
        }
      });
      records.push_back(task->get_future());
      asio::post(pool, [task] { (*task)(); });
    }
    json out = json::array();
    for (auto& r : records)
      if (json record = r.get(); !record.is_null()) out.push_back(std::move(record));
    pool.join();
    return out;
  });
  json images = each_or_empty("images", [&] {
    json out = json::array();
    for (const auto& entry : api().get_list("/images/json")) {
      const std::string id = at(entry, "Id").is_string() ? at(entry, "Id").get<std::string>() : "";
      try {
        const json i = api().get("/images/" + url_escape(id) + "/json");
        json tags = at(i, "RepoTags").is_array() && !at(i, "RepoTags").empty() ? at(i, "RepoTags") : json::array({"<none>:<none>"});
        auto [repository, tag] = docker_repository_and_tag(tags);
        json r = json::object();
        r["image_id"] = at(i, "Id");
        r["repository"] = repository;
        r["tag"] = tag;
        r["size"] = number(at(i, "Size"));
        r["created"] = at(i, "Created");
        r["labels"] = or_empty_object(at(at(i, "Config"), "Labels"));
        r["parent_id"] = or_empty_text(at(i, "Parent"));
        r["repo_tags"] = tags;
        r["repo_digests"] = or_empty_list(at(i, "RepoDigests"));
        r["architecture"] = at(i, "Architecture");
        r["os"] = at(i, "Os");
        r["config"] = or_empty_object(at(i, "Config"));
        out.push_back(std::move(r));
      } catch (const std::exception& e) {
        logger().warn("Failed to process image {}: {}", id, e.what());
      }
    }
    return out;
  });
  json volumes = each_or_empty("volumes", [&] {
    json out = json::array();
    const json list = at(api().get("/volumes"), "Volumes");
    if (list.is_array())
      for (const auto& v : list) {
        try {
          json r = json::object();
          r["name"] = at(v, "Name").get<std::string>();
          r["driver"] = at(v, "Driver");
          r["mountpoint"] = at(v, "Mountpoint");
          r["labels"] = or_empty_object(at(v, "Labels"));
          r["options"] = or_empty_object(at(v, "Options"));
          r["scope"] = at(v, "Scope").is_null() ? json("local") : at(v, "Scope");
          r["created_at"] = or_empty_text(at(v, "CreatedAt"));
          r["usage_data"] = at(v, "UsageData");
          out.push_back(std::move(r));
        } catch (const std::exception& e) {
          logger().warn("Failed to process volume {}: {}", at(v, "Name").dump(), e.what());
        }
      }
    return out;
  });
  json networks = each_or_empty("networks", [&] {
    json out = json::array();
    for (const auto& n : api().get_list("/networks")) {
      try {
        json r = json::object();
        r["network_id"] = at(n, "Id").get<std::string>();
        r["name"] = at(n, "Name");
        r["driver"] = at(n, "Driver");
        r["scope"] = at(n, "Scope");
        r["attachable"] = at(n, "Attachable").is_boolean() ? at(n, "Attachable") : json(false);
        r["ingress"] = at(n, "Ingress").is_boolean() ? at(n, "Ingress") : json(false);
        r["internal"] = at(n, "Internal").is_boolean() ? at(n, "Internal") : json(false);
        r["labels"] = or_empty_object(at(n, "Labels"));
        r["options"] = or_empty_object(at(n, "Options"));
        r["config"] = or_empty_list(at(at(n, "IPAM"), "Config"));
        r["containers"] = or_empty_object(at(n, "Containers"));
        r["created"] = or_empty_text(at(n, "Created"));
        out.push_back(std::move(r));
      } catch (const std::exception& e) {
        logger().warn("Failed to process network {}: {}", at(n, "Id").dump(), e.what());
      }
    }
    return out;
  });
  json info;
  json services = each_or_empty("services", [&] {
    info = api().get("/info");
    const json& node = at(at(info, "Swarm"), "NodeID");
    if (!node.is_string() || node.get_ref<const std::string&>().empty()) {
      logger().debug("Docker Swarm not enabled, skipping service discovery");
      return json::array();
    }
    json out = json::array();
    for (const auto& s : api().get_list("/services")) {
      try {
        const json& spec = at(s, "Spec");
        json r = json::object();
        r["service_id"] = at(s, "ID").get<std::string>();
        r["name"] = at(spec, "Name");
        r["image"] = at(at(at(spec, "TaskTemplate"), "ContainerSpec"), "Image");
        r["mode"] = or_empty_object(at(spec, "Mode"));
        r["update_config"] = or_empty_object(at(spec, "UpdateConfig"));
        r["rollback_config"] = or_empty_object(at(spec, "RollbackConfig"));
        r["networks"] = or_empty_list(at(spec, "Networks"));
        r["endpoint_spec"] = or_empty_object(at(spec, "EndpointSpec"));
        r["labels"] = or_empty_object(at(spec, "Labels"));
        r["task_template"] = or_empty_object(at(spec, "TaskTemplate"));
        r["created_at"] = at(s, "CreatedAt");
        r["updated_at"] = at(s, "UpdatedAt");
        r["version"] = or_empty_object(at(s, "Version"));
        out.push_back(std::move(r));
      } catch (const std::exception& e) {
        logger().warn("Failed to process service {}: {}", at(s, "ID").dump(), e.what());
      }
    }
    return out;
  });
  json dependencies = docker_dependencies(containers, images, volumes, networks, services);
  for (auto& c : containers)
    for (auto& m : c["mounts"]) m.erase("name");
  json daemon = json::object();
  try {
    if (!info.is_object()) info = api().get("/info");
    const json version = api().get("/version");
    daemon["version"] = version;
    daemon["info"] = info;
    daemon["api_version"] = at(version, "ApiVersion");
    daemon["engine_version"] = at(version, "Version");
    daemon["platform"] = or_empty_object(at(version, "Platform"));
  } catch (const std::exception& e) {
    logger().error("Failed to get daemon info: {}", e.what());
    daemon = json::object();
  }
  json inventory = json::object();
  inventory["daemon_info"] = std::move(daemon);
  inventory["resources"] = {{"containers", containers}, {"images", images}, {"volumes", volumes}, {"networks", networks},
                            {"services", services}};
  inventory["dependencies"] = std::move(dependencies);
  inventory["discovery_timestamp"] = text::utc_timestamp_now();
  logger().info("Docker discovery completed. Found {} containers, {} images, {} volumes, {} networks, {} services",
                containers.size(), images.size(), volumes.size(), networks.size(), services.size());
  cleanup();
  return inventory;
}

json DockerDiscoveryService::inspect_container(const std::string& container_id) {
  if (!valid_container_ref(container_id)) return {{"success", false}, {"error", "Container " + container_id + " not found"}};
  try {
    const json inspect = api().get("/containers/" + container_id + "/json");
    json record = container_record(inspect, false);
    logger().info("Successfully inspected container {} - Status: {}", container_id, record["status"].get<std::string>());
    json out = json::object();
    out["success"] = true;
    out["container_data"] = std::move(record);
    out["timestamp"] = or_empty_text(at(at(inspect, "State"), "StartedAt"));
    return out;
  } catch (const DockerNotFound&) {
    return {{"success", false}, {"error", "Container " + container_id + " not found"}};
  } catch (const std::exception& e) {
    logger().error("Failed to inspect container {}: {}", container_id, e.what());
    return {{"success", false}, {"error", e.what()}};
  }
}

json DockerDiscoveryService::execute_container_command(const std::string& container_id, const std::string& command,
                                                       const json& options) {
  try {
    if (!valid_container_ref(container_id)) return error_result("Container " + container_id + " not found");
    auto& docker = api();
    logger().debug("Looking for Docker container with ID: {}", container_id);
    std::string available;
    for (const auto& c : docker.get_list("/containers/json?all=1"))
      available += (available.empty() ? "" : ", ") + short_id(at(c, "Id").is_string() ? at(c, "Id").get<std::string>() : "");
    logger().debug("Available containers: [{}]", available);
    const json inspect = docker.get("/containers/" + container_id + "/json");
    const std::string path = "/containers/" + at(inspect, "Id").get<std::string>();
    auto option = [&](const char* key) { return options.is_object() && options.contains(key) ? options[key] : json(nullptr); };
    if (command == "start") {
      docker.post(path + "/start");
      return {{"status", "started"}, {"message", "Container started successfully"}};
    }
    if (command == "stop" || command == "restart") {
      const std::int64_t grace = option("timeout").is_number_integer() ? option("timeout").get<std::int64_t>() : 10;
      docker.post(path + "/" + command + "?t=" + std::to_string(grace), std::chrono::seconds(grace + 60));
      if (command == "stop") return {{"status", "stopped"}, {"message", "Container stopped successfully"}};
      return {{"status", "restarted"}, {"message", "Container restarted successfully"}};
    }
    if (command == "kill") {
      docker.post(path + "/kill");
      return {{"status", "killed"}, {"message", "Container killed successfully"}};
    }
    if (command == "pause" || command == "unpause") {
      docker.post(path + "/" + command);
      return {{"status", command + "d"}, {"message", "Container " + command + "d successfully"}};
    }
    if (command == "remove") {
      const bool force = option("force").is_boolean() && option("force").get<bool>();
      docker.del(path + "?force=" + std::string(force ? "true" : "false"));
      return {{"status", "removed"}, {"message", "Container removed successfully"}};
    }
    if (command == "logs") {
      const json tail = option("tail");
      const json timestamps = option("timestamps");
      const std::string raw = docker.get_text(
          path + "/logs?stdout=1&stderr=1&follow=0&tail=" + (tail.is_number_integer() ? std::to_string(tail.get<std::int64_t>()) : tail.is_string() ? url_escape(tail.get<std::string>()) : "100") +
          "&timestamps=" + ((timestamps.is_boolean() ? timestamps.get<bool>() : true) ? "1" : "0"));
      const bool tty = at(at(inspect, "Config"), "Tty").is_boolean() && at(at(inspect, "Config"), "Tty").get<bool>();
      return {{"status", "success"}, {"logs", utf8::sanitize(tty ? raw : demultiplex_docker_stream(raw))}};
    }
    if (command == "stats") return {{"status", "success"}, {"stats", docker.get(path + "/stats?stream=false", std::chrono::seconds(30))}};
    if (command == "inspect") return {{"status", "success"}, {"inspect", inspect}};
    return error_result("Unknown command: " + command);
  } catch (const DockerNotFound&) {
    return error_result("Container " + container_id + " not found");
  } catch (const DockerApiError& e) {
    return error_result(std::string("Docker API error: ") + e.what());
  } catch (const std::exception& e) {
    logger().error("Failed to execute command {} on container {}: {}", command, container_id, e.what());
    return error_result(e.what());
  }
}

json DockerDiscoveryService::execute_host_command(const std::string& command) {
  try {
    auto& docker = api();
    logger().debug("Executing Docker host command: {}", command);
    auto pruned = [](const json& answer, const char* list, const char* count_key, const char* what) {
      const std::size_t removed = at(answer, list).is_array() ? at(answer, list).size() : 0;
      const std::int64_t bytes = number(at(answer, "SpaceReclaimed"));
      json r = json::object();
      r["status"] = "success";
      r["message"] = "Pruned " + std::to_string(removed) + " " + what;
      r[count_key] = removed;
      r["space_reclaimed_bytes"] = bytes;
      r["space_reclaimed_mb"] = round2(static_cast<double>(bytes) / 1048576.0);
      return r;
    };
    if (command == "prune_containers")
      return pruned(docker.post("/containers/prune", std::chrono::seconds(300)), "ContainersDeleted", "containers_removed",
                    "stopped containers");
    if (command == "prune_images")
      return pruned(docker.post("/images/prune?filters=" + url_escape(R"({"dangling":["false"]})"), std::chrono::seconds(300)),
                    "ImagesDeleted", "images_removed", "unused images");
    if (command == "restart_daemon") {
#if defined(_WIN32)
      std::thread(restart_daemon, platform_, "windows").detach();
#elif defined(__APPLE__)
      std::thread(restart_daemon, platform_, "darwin").detach();
#else
      std::thread(restart_daemon, platform_, "linux").detach();
#endif
      return {{"status", "success"}, {"message", "Docker daemon restart initiated and service will restart shortly"}};
    }
    return error_result("Unknown host command: " + command);
  } catch (const DockerApiError& e) {
    logger().error("Docker API error during host command {}: {}", command, e.what());
    return error_result(std::string("Docker API error: ") + e.what());
  } catch (const std::exception& e) {
    logger().error("Failed to execute host command {}: {}", command, e.what());
    return error_result(e.what());
  }
}

json DockerDiscoveryService::generate_container_commands(const std::string& status) {
  const json start = descriptor("docker_container_start", "Start Container", "Start the stopped container", "lifecycle");
  const json stop = descriptor("docker_container_stop", "Stop Container", "Stop the running container gracefully", "lifecycle");
  const json restart = descriptor("docker_container_restart", "Restart Container", "Restart the container (stop then start)", "lifecycle");
  const json remove = descriptor("docker_container_remove", "Remove Container", "Permanently remove the container", "management", true);
  const json pause = descriptor("docker_container_pause", "Pause Container", "Pause all processes within the container", "lifecycle");
  const json unpause = descriptor("docker_container_unpause", "Unpause Container", "Unpause all processes within the container", "lifecycle");
  if (status == "running" || status == "up") return json::array({stop, restart, pause});
  if (status == "stopped" || status == "exited" || status == "created") return json::array({start, remove});
  if (status == "paused") return json::array({unpause, stop, restart});
  return json::array();
}

json DockerDiscoveryService::generate_host_commands() {
  json restart = descriptor("docker_host_restart_daemon", "Restart Docker Daemon", "Restart the Docker daemon service", "management");
  restart["requires_elevated"] = true;
  return json::array({descriptor("docker_host_prune_containers", "Prune Stopped Containers", "Remove all stopped containers to free up space", "cleanup"),
                      descriptor("docker_host_prune_images", "Prune Unused Images", "Remove unused and dangling Docker images", "cleanup"),
                      restart});
}

json DockerDiscoveryService::get_resource_available_commands(const std::string& resource_id, const std::string& resource_type) {
  try {
    if (resource_type == "host") return generate_host_commands();
    if (resource_type != "container") return json::array();
    if (!valid_container_ref(resource_id)) throw DockerNotFound("Container " + resource_id + " not found");
    const json inspect = api().get("/containers/" + resource_id + "/json");
    const json& status = at(at(inspect, "State"), "Status");
    return generate_container_commands(text::lower(status.is_string() ? status.get<std::string>() : ""));
  } catch (const std::exception& e) {
    logger().error("Failed to get available commands for {} {}: {}", resource_type, resource_id, e.what());
    return json::array();
  }
}

}  // namespace tamber::services

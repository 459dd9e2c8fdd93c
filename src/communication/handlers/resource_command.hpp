#pragma once
// execute_resource_command: commands on the agent's own host (and, later, on Docker), answered
// with exactly one set_resource_command_result on the connection the request came in on.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "communication/command_registry.hpp"
#include "support/async_mutex.hpp"

namespace tamber::communication::handlers {

// Results of slow inventory operations, each run at most once at a time: callers that arrive
// during a run wait for it and get what it stored; a result is served until it is older than
// the caller's freshness limit.
class ResultCache {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds
  using Operation = std::function<awaitable<json>()>;

  explicit ResultCache(Clock clock = system_seconds);
  static double system_seconds();

  awaitable<json> get_or_execute(std::string key, Operation operation, double max_age = 30.0, bool force_refresh = false);
  // Runs the operation unless one under the same key is running; nothing (and no waiting)
  // then. Never cached.
  awaitable<std::optional<json>> run_exclusive(std::string key, Operation operation);
  // Stores a result made elsewhere (the simple command channel's update check) as a fresh run.
  void remember(const std::string& key, json result);
  // The result the last run under the key stored, whatever its age.
  std::optional<json> latest(const std::string& key) const;
  // The key's operation lock, made on first use.
  AsyncMutex& operation_lock(const std::string& key);

 private:
  struct Stored {
    json result;
    double stored_at = 0;
  };
  awaitable<json> run_and_store(const std::string& key, const Operation& operation);
  std::optional<Stored> fresh(const std::string& key, double max_age) const;

  Clock clock_;
  std::map<std::string, std::unique_ptr<AsyncMutex>> locks_;
  std::map<std::string, Stored> results_;
};

ResultCache& result_cache();

// The reply object with its keys in order; empty optional parts are left out.
json resource_command_reply(const json& resource_id, const json& command_id, const std::string& connector,
                            json result, const std::string& error = "", json updated_commands = json::array(),
                            json request_id = nullptr);

// Arguments from the server, read alike by every command channel.
// The first id the latest update check did not offer (every id when there was no check).
std::optional<std::string> unknown_update_id(const std::vector<std::string>& ids);

void register_resource_command_handlers(HandlerRegistry& registry);

}  // namespace tamber::communication::handlers

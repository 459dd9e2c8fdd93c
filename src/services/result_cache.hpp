#pragma once
// A cache of slow results (inventories, update checks) for the resource commands.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/async.hpp"
#include "support/async_mutex.hpp"
#include "support/wire_json.hpp"

namespace spdlog {
class logger;
}

namespace tamber::services {

// Results of slow inventory operations, each run at most once at a time: callers that arrive
// during a run wait for it and get what it stored; a result is served until it is older than
// the caller's freshness limit.
class ResultCache {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds
  using Operation = std::function<awaitable<json>()>;

  // `log_channel`: where its "[cache]" lines go (the commands it serves).
  explicit ResultCache(Clock clock = system_seconds, std::string log_channel = "services.result_cache");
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
  spdlog::logger& log_;
  std::map<std::string, std::unique_ptr<AsyncMutex>> locks_;
  std::map<std::string, Stored> results_;
};


}  // namespace tamber::services

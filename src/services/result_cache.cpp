#include "services/result_cache.hpp"

#include "support/log.hpp"

namespace tamber::services {

ResultCache::ResultCache(Clock clock, std::string log_channel) : clock_(std::move(clock)), log_(log::channel(log_channel)) {}

double ResultCache::system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AsyncMutex& ResultCache::operation_lock(const std::string& key) {
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

std::optional<ResultCache::Stored> ResultCache::fresh(const std::string& key, double max_age) const {
  auto it = results_.find(key);
  if (it == results_.end() || clock_() - it->second.stored_at >= max_age) return std::nullopt;
  return it->second;
}

awaitable<json> ResultCache::run_and_store(const std::string& key, const Operation& operation) {
  json result = co_await operation();
  results_[key] = Stored{result, clock_()};  // freshness counts from the end of the run
  co_return result;
}

awaitable<json> ResultCache::get_or_execute(std::string key, Operation operation, double max_age, bool force_refresh) {
  AsyncMutex& lock = operation_lock(key);
  if (force_refresh) {
    log_.debug("[cache] Force refresh requested for {}, bypassing cache", key);
    co_await lock.lock();
    AsyncLockGuard guard(lock);
    json result = co_await run_and_store(key, operation);
    co_return result;
  }
  if (auto hit = fresh(key, max_age)) {
    log_.debug("[cache] Returning cached result for {} (age: {:.1f}s)", key, clock_() - hit->stored_at);
    co_return hit->result;
  }
  co_await lock.lock();
  AsyncLockGuard guard(lock);
  if (auto hit = fresh(key, max_age)) {
    log_.debug("[cache] Returning cached result for {} after lock (age: {:.1f}s)", key, clock_() - hit->stored_at);
    co_return hit->result;
  }
  log_.debug("[cache] Cache miss for {}, executing operation", key);
  json result = co_await run_and_store(key, operation);
  co_return result;
}

void ResultCache::remember(const std::string& key, json result) { results_[key] = Stored{std::move(result), clock_()}; }

std::optional<json> ResultCache::latest(const std::string& key) const {
  auto it = results_.find(key);
  if (it == results_.end()) return std::nullopt;
  return it->second.result;
}

awaitable<std::optional<json>> ResultCache::run_exclusive(std::string key, Operation operation) {
  AsyncMutex& lock = operation_lock(key);
  if (!lock.try_lock()) co_return std::nullopt;
  try {
    json result = co_await operation();
    lock.unlock();
    co_return result;
  } catch (...) {
    lock.unlock();
    throw;
  }
}


}  // namespace tamber::services

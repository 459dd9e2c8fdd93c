#include "metrics/metric_store.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cmath>
#include <thread>

#include "support/log.hpp"

namespace tamber::metrics {
namespace {

spdlog::logger& logger() { return log::channel("metrics.metric_store"); }

double mean(const std::deque<double>& v) {
  if (v.empty()) return 0.0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

void push(std::deque<double>& v, double x) {
  v.push_back(x);
  while (v.size() > 4) v.pop_front();
}

void log_collected(double cpu, double mem, const json& snapshot) {
  logger().debug("Collected: CPU {}%, MEM {}%", cpu, mem);
  logger().debug("Averages: {}", wire::dumps(snapshot));
}

}  // namespace

double MetricStore::round_even(double v) { return std::nearbyint(v); }  // default mode: half to even

void MetricStore::add_sample(double cpu, double mem) {
  push(cpu_, cpu);
  push(mem_, mem);
}

json MetricStore::get_data() const {
  const Memory m = read_memory();
  const DiskUsage d = disk_reader_(partition_);
  const double mib = 1048576.0, gib = 1073741824.0;
  const auto load = load_average();
  json j = json::object();
  j["cpu_avg"] = round_even(mean(cpu_));
  j["mem_avg"] = round_even(mean(mem_));
  j["mem_total"] = round_even(static_cast<double>(m.total) / mib);
  j["mem_free"] = round_even(static_cast<double>(m.available) / mib);
  j["mem_used"] = round_even(static_cast<double>(m.used) / mib);
  j["disk_free"] = round_even(static_cast<double>(d.free) / gib);
  j["disk_used"] = round_even(static_cast<double>(d.used) / gib);
  j["disk_total"] = round_even(static_cast<double>(d.total) / gib);
  j["cpu_count"] = physical_cpu_count();
  j["uptime"] = uptime_seconds();
  j["net_stats"] = net_stats();
  j["disk_stats"] = disk_stats();
  j["logical_cpu_count"] = logical_cpu_count();
  j["load_avg"] = json::array({load[0], load[1], load[2]});
  j["process_count"] = process_count();
  return j;
}

awaitable<double> MetricStore::cpu_sample() {
  if (!baseline_) {
    // The first reading measures over one second; it waits off the loop.
    baseline_ = co_await run_blocking([] {
      auto t = read_cpu_times();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return t.value_or(CpuTimes{});
    });
  }
  const auto now = read_cpu_times();
  if (!now) co_return 0.0;
  const double pct = cpu_percent(*baseline_, *now);
  baseline_ = now;
  co_return pct;
}

awaitable<void> MetricStore::sample_loop() {
  while (!stop_event_->is_set()) {
    const double cpu = co_await cpu_sample();
    const double mem = memory_percent(read_memory());
    add_sample(cpu, mem);
    // The snapshot walks /proc and the file systems: made only when its line will be written,
    // not every 15 s of an idle agent's life.
    if (logger().should_log(spdlog::level::debug)) log_collected(cpu, mem, get_data());
    co_await sleep_unless(*stop_event_, interval);
  }
}

void MetricStore::start(asio::any_io_executor executor) {
  if (running_) return;
  running_ = true;
  stop_event_ = std::make_unique<AsyncEvent>(executor);
  finished_ = std::make_unique<AsyncEvent>(executor);
  asio::co_spawn(executor, sample_loop(), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        logger().error("Metric sampling stopped: {}", err.what());
      }
    }
    finished_->set();
  });
}

awaitable<void> MetricStore::stop() {
  if (!running_) co_return;
  stop_event_->set();
  co_await finished_->wait();
  running_ = false;
}

}  // namespace tamber::metrics

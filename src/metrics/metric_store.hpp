#pragma once
// CPU and memory use sampled every 15 s on the event loop; the last four samples of each feed
// the averages of the metrics snapshot.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "metrics/core.hpp"
#include "support/async.hpp"

namespace tamber::metrics {

class MetricStore {
 public:
  // `partition`: the file system whose use the snapshot reports (the operating system's).
  explicit MetricStore(std::string partition = "/") : partition_(std::move(partition)) {}

  void start(asio::any_io_executor executor);
  awaitable<void> stop();
  json get_data() const;

  // For tests: samples and readings without the loop.
  void add_sample(double cpu, double mem);
  void clear_samples() {
    cpu_.clear();
    mem_.clear();
  }
  void set_disk_reader(DiskReader reader) { disk_reader_ = std::move(reader); }
  std::chrono::milliseconds interval{15000};

  // Round half to even, as a JSON float.
  static double round_even(double v);

 private:
  awaitable<void> sample_loop();
  awaitable<double> cpu_sample();

  std::string partition_;
  std::deque<double> cpu_, mem_;
  std::optional<CpuTimes> baseline_;  // the sampler's own, so other readers don't shorten its window
  std::unique_ptr<AsyncEvent> stop_event_;
  std::unique_ptr<AsyncEvent> finished_;
  bool running_ = false;
  DiskReader disk_reader_ = statvfs_usage;
};

}  // namespace tamber::metrics

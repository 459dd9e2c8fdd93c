#pragma once
// Readings of the host (CPU, memory, disk, network, load, processes) from /proc and statvfs,
// through the system root prefix so that tests can use a fixture tree. Every reading that
// can't be taken yields its default (0, zeros) instead of failing.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/wire_json.hpp"

namespace tamber::metrics {

struct CpuTimes {
  std::uint64_t busy = 0, total = 0;
};
std::optional<CpuTimes> read_cpu_times();
// Percent of CPU busy between two readings (0 when nothing elapsed).
double cpu_percent(const CpuTimes& before, const CpuTimes& after);

struct Memory {
  std::uint64_t total = 0, available = 0, used = 0;  // bytes
};
Memory read_memory();
double memory_percent(const Memory& m);

struct DiskUsage {
  std::uint64_t total = 0, used = 0, free = 0;  // bytes
};
// The disk reading is a seam: tests replace it, the agent uses statvfs.
using DiskReader = std::function<DiskUsage(const std::string& path)>;
DiskUsage statvfs_usage(const std::string& path);

int physical_cpu_count();
int logical_cpu_count();
long long uptime_seconds();
json net_stats();
json disk_stats();
std::array<double, 3> load_average();
int process_count();

}  // namespace tamber::metrics

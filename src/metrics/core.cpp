#include "metrics/core.hpp"

#include <filesystem>
#include <set>
#include <sstream>

#include "platforms/host.hpp"
#include "support/sysroot.hpp"

namespace tamber::metrics {
namespace {

std::uint64_t to_u64(const std::string& s) {
  try {
    return std::stoull(s);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::optional<CpuTimes> read_cpu_times() {
  auto text = sysroot::read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string label;
  in >> label;
  if (label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is already inside user)
  std::uint64_t v[8] = {};
  for (auto& x : v) in >> x;
  CpuTimes t;
  for (int i = 0; i < 8; ++i) t.total += v[i];
  t.busy = t.total - v[3] - v[4];
  return t;
}

double cpu_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  const double busy = static_cast<double>(after.busy - std::min(after.busy, before.busy));
  const double pct = 100.0 * busy / static_cast<double>(after.total - before.total);
  return std::max(0.0, std::min(100.0, pct));
}

Memory read_memory() {
  Memory m;
  auto text = sysroot::read_file("/proc/meminfo");
  if (!text) return m;
  std::uint64_t free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool have_available = false;
  std::istringstream in(*text);
  std::string key, unit;
  std::uint64_t value;
  while (in >> key >> value) {
    std::getline(in, unit);
    const std::uint64_t bytes = value * 1024;
    if (key == "MemTotal:") m.total = bytes;
    else if (key == "MemFree:") free = bytes;
    else if (key == "MemAvailable:") m.available = bytes, have_available = true;
    else if (key == "Buffers:") buffers = bytes;
    else if (key == "Cached:") cached = bytes;
    else if (key == "SReclaimable:") reclaimable = bytes;
  }
  if (!have_available) m.available = free + buffers + cached;
  const std::uint64_t not_used = free + buffers + cached + reclaimable;
  m.used = m.total > not_used ? m.total - not_used : m.total - std::min(m.total, free);
  return m;
}

double memory_percent(const Memory& m) {
  if (!m.total) return 0.0;
  return 100.0 * static_cast<double>(m.total - std::min(m.total, m.available)) / static_cast<double>(m.total);
}

DiskUsage statvfs_usage(const std::string& path) {
  const auto space = platforms::disk_space(sysroot::path(path));
  if (!space) return {};
  DiskUsage d;
  d.total = space->total;
  d.free = space->available;
  d.used = space->used;
  return d;
}

int logical_cpu_count() {
  auto text = sysroot::read_file("/proc/stat");
  if (!text) return 0;
  std::istringstream in(*text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.size() > 3 && line.starts_with("cpu") && std::isdigit(static_cast<unsigned char>(line[3]))) ++n;
  return n;
}

int physical_cpu_count() {
  auto text = sysroot::read_file("/proc/cpuinfo");
  if (text) {
    std::set<std::pair<std::string, std::string>> cores;
    std::istringstream in(*text);
    std::string line, physical, core;
    auto flush = [&] {
      if (!core.empty()) cores.emplace(physical, core);
      physical.clear();
      core.clear();
    };
    while (std::getline(in, line)) {
      if (line.empty()) flush();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (key == "physical id") physical = value;
      else if (key == "core id") core = value;
    }
    flush();
    if (!cores.empty()) return static_cast<int>(cores.size());
  }
  return logical_cpu_count();
}

long long uptime_seconds() {
  auto text = sysroot::read_file("/proc/uptime");
  if (!text) return 0;
  try {
    return static_cast<long long>(std::stod(*text));
  } catch (...) {
    return 0;
  }
}

json net_stats() {
  std::uint64_t v[8] = {};  // bytes_recv packets_recv errin dropin bytes_sent packets_sent errout dropout
  if (auto text = sysroot::read_file("/proc/net/dev")) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream fields(line.substr(colon + 1));
      std::uint64_t f[16] = {};
      for (auto& x : f) fields >> x;
      v[0] += f[0], v[1] += f[1], v[2] += f[2], v[3] += f[3];
      v[4] += f[8], v[5] += f[9], v[6] += f[10], v[7] += f[11];
    }
  }
  return json{{"bytes_sent", v[4]}, {"bytes_recv", v[0]}, {"packets_sent", v[5]}, {"packets_recv", v[1]},
              {"errin", v[2]},      {"errout", v[6]},     {"dropin", v[3]},       {"dropout", v[7]}};
}

json disk_stats() {
  std::uint64_t read_bytes = 0, write_bytes = 0, read_time = 0, write_time = 0;
  if (auto text = sysroot::read_file("/proc/diskstats")) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string major, minor, name;
      fields >> major >> minor >> name;
      // Whole disks only (they appear under /sys/block), so partitions aren't counted twice.
      std::error_code ec;
      if (!std::filesystem::exists(sysroot::path("/sys/block/" + name), ec)) continue;
      std::string f[7];
      for (auto& x : f) fields >> x;
      read_bytes += to_u64(f[2]) * 512;
      read_time += to_u64(f[3]);
      write_bytes += to_u64(f[6]) * 512;
      std::string wt;
      fields >> wt;
      write_time += to_u64(wt);
    }
  }
  return json{{"read_bytes", read_bytes}, {"write_bytes", write_bytes}, {"read_time", read_time}, {"write_time", write_time}};
}

std::array<double, 3> load_average() {
  std::array<double, 3> l{0.0, 0.0, 0.0};
  if (auto text = sysroot::read_file("/proc/loadavg")) {
    std::istringstream in(*text);
    in >> l[0] >> l[1] >> l[2];
    if (!in) l = {0.0, 0.0, 0.0};
  }
  return l;
}

int process_count() {
  std::error_code ec;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(sysroot::path("/proc"), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) ++n;
  }
  return n;
}

}  // namespace tamber::metrics

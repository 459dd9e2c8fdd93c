// The system assets inventory: a one-shot description of the host, section by section, each
// section failing on its own.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "commands/system_commands.hpp"
#include "metrics/core.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/host.hpp"
#include "platforms/runtime.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "platforms/process_table.hpp"
#include "platforms/process.hpp"
#include "support/sysroot.hpp"
#include "support/utf8.hpp"

namespace tamber::commands {

namespace process_table = platforms::process_table;

using namespace std::chrono_literals;

namespace {

using text::trim;
using text::lines_of;
using text::split_blanks;

spdlog::logger& logger() { return log::channel("commands.system_commands"); }

double gb(double bytes) { return std::round(bytes / 1073741824.0 * 100) / 100; }
double round2(double v) { return std::round(v * 100) / 100; }

std::string iso_local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::map<std::string, std::uint64_t> meminfo() {
  std::map<std::string, std::uint64_t> out;
  for (const auto& line : lines_of(sysroot::read_file("/proc/meminfo").value_or(""))) {
    const auto f = split_blanks(line);
    if (f.size() >= 2 && f[0].back() == ':') out[f[0].substr(0, f[0].size() - 1)] = std::stoull(f[1]) * 1024;
  }
  return out;
}

// Busy and total jiffies per logical processor ("cpu0", "cpu1", ...).
std::vector<metrics::CpuTimes> per_cpu_times() {
  std::vector<metrics::CpuTimes> out;
  for (const auto& line : lines_of(sysroot::read_file("/proc/stat").value_or(""))) {
    if (!line.starts_with("cpu") || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    const auto f = split_blanks(line);
    std::uint64_t v[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) v[i] = std::stoull(f[i + 1]);
    metrics::CpuTimes t;
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    out.push_back(t);
  }
  return out;
}

double system_cpu_over_one_second() {
  const auto before = metrics::read_cpu_times();
  std::this_thread::sleep_for(1s);
  const auto after = metrics::read_cpu_times();
  return before && after ? round2(metrics::cpu_percent(*before, *after)) : 0.0;
}

json system_info() {
  json info = json::object();
  try {
    const auto u = platforms::system_name();
    info["hostname"] = u.node;
    std::string processor;
    for (const auto& line : lines_of(sysroot::read_file("/proc/cpuinfo").value_or("")))
      if (line.starts_with("model name")) {
        processor = trim(line.substr(line.find(':') + 1));
        break;
      }
    std::string libc = "glibc";
    info["platform"] = u.system + "-" + u.release + "-" + u.machine + "-with-" + libc;
    info["system"] = u.system;
    info["release"] = u.release;
    info["version"] = u.version;
    info["machine"] = u.machine;
    info["processor"] = processor;
    info["architecture"] = json::array({sizeof(void*) == 8 ? "64bit" : "32bit", "ELF"});
    const std::int64_t boot = process_table::boot_time();
    info["boot_time"] = iso_local(static_cast<std::time_t>(boot));
    const std::int64_t up = std::max<std::int64_t>(0, std::time(nullptr) - boot);
    info["uptime"] = std::to_string(up / 86400) + "d " + std::to_string(up % 86400 / 3600) + "h " + std::to_string(up % 3600 / 60) + "m";
    const char* user = ::getenv("USER");
    if (!user) user = ::getenv("USERNAME");
    info["current_user"] = user ? user : "unknown";
  } catch (const std::exception& e) {
    logger().error("Error getting system info: {}", e.what());
  }
  return info;
}

// A frequency file in kHz, as MHz; nothing when it is missing or not a number.
std::optional<double> read_mhz_file(const std::string& path) {
  auto text = sysroot::read_file(path);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const std::string value = trim(*text);
  const double khz = std::strtod(value.c_str(), &end);
  if (value.empty() || *end) return std::nullopt;
  return khz / 1000.0;
}

json hardware(platforms::AbstractPlatform* platform) {
  json hw = json::object();
  try {
    json cpu = json::object();
    cpu["physical_cores"] = metrics::physical_cpu_count();
    cpu["logical_cores"] = metrics::logical_cpu_count();
    const auto max = read_mhz_file("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    cpu["max_frequency"] = max ? json(round2(*max)) : json(nullptr);
    double sum = 0;
    int n = 0;
    for (const auto& line : lines_of(sysroot::read_file("/proc/cpuinfo").value_or("")))
      if (line.starts_with("cpu MHz")) {
        char* end = nullptr;
        const std::string value = trim(line.substr(line.find(':') + 1));
        const double mhz = std::strtod(value.c_str(), &end);
        if (!value.empty() && !*end) {
          sum += mhz;
          ++n;
        }
      }
    cpu["current_frequency"] = n ? json(round2(sum / n)) : json(nullptr);
    cpu["usage_percent"] = system_cpu_over_one_second();
    hw["cpu"] = cpu;
    const auto memory = metrics::read_memory();
    hw["memory"] = json{{"total_gb", gb(static_cast<double>(memory.total))}, {"available_gb", gb(static_cast<double>(memory.available))},
                        {"used_gb", gb(static_cast<double>(memory.used))}, {"percentage", round2(metrics::memory_percent(memory))}};
    auto mi = meminfo();
    const double swap_total = static_cast<double>(mi["SwapTotal"]), swap_free = static_cast<double>(mi["SwapFree"]);
    hw["swap"] = json{{"total_gb", gb(swap_total)}, {"used_gb", gb(swap_total - swap_free)}, {"free_gb", gb(swap_free)},
                      {"percentage", swap_total > 0 ? round2((swap_total - swap_free) / swap_total * 100) : 0.0}};
    try {
      const auto lspci = run_clean(platform, {"lspci"}, 10s);
      if (lspci.exit_code == 0) {
        json gpus = json::array();
        for (const auto& line : lines_of(lspci.out))
          if (line.find("VGA") != std::string::npos || line.find("Display") != std::string::npos) gpus.push_back(trim(line));
        hw["gpus"] = gpus;
      }
      try {
        const auto dmi = run_clean(platform, {"dmidecode", "-t", "system"}, 10s);
        if (dmi.exit_code == 0)
          for (const auto& line : lines_of(utf8::sanitize(dmi.out))) {
            const std::string value = trim(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
            if (line.find("Manufacturer:") != std::string::npos) hw["manufacturer"] = value;
            else if (line.find("Product Name:") != std::string::npos) hw["model"] = value;
            else if (line.find("Serial Number:") != std::string::npos) hw["serial_number"] = value;
          }
      } catch (const std::exception& e) {
        logger().debug("dmidecode: {}", e.what());
      }
    } catch (const std::exception& e) {
      logger().debug("lspci: {}", e.what());
    }
  } catch (const std::exception& e) {
    logger().error("Error getting hardware info: {}", e.what());
  }
  return hw;
}

json storage() {
  json st = json::object();
  json disks = json::array();
  try {
    // Physical file systems only: those /proc/filesystems does not mark "nodev".
    std::set<std::string> physical;
    for (const auto& line : lines_of(sysroot::read_file("/proc/filesystems").value_or(""))) {
      const auto f = split_blanks(line);
      if (f.size() == 1) physical.insert(f[0]);
    }
    for (const auto& line : lines_of(sysroot::read_file("/proc/mounts").value_or(""))) {
      const auto f = split_blanks(line);
      if (f.size() < 3 || !physical.contains(f[2])) continue;
      const auto space = platforms::disk_space(f[1]);
      if (!space) continue;
      const double total = static_cast<double>(space->total);
      if (total <= 0) continue;
      const double free = static_cast<double>(space->available);
      const double used = static_cast<double>(space->used);
      disks.push_back(json{{"device", f[0]}, {"mountpoint", f[1]}, {"filesystem", f[2]}, {"total_gb", gb(total)}, {"used_gb", gb(used)},
                           {"free_gb", gb(free)}, {"percentage", round2(used / total * 100)}});
    }
    st["disks"] = disks;
    try {
      std::uint64_t v[6] = {};
      bool any = false;
      for (const auto& line : lines_of(sysroot::read_file("/proc/diskstats").value_or(""))) {
        const auto f = split_blanks(line);
        if (f.size() < 14) continue;
        std::error_code ec;
        // Whole disks only, so that partitions are not counted twice.
        if (!std::filesystem::exists(sysroot::path("/sys/block/" + f[2]), ec)) continue;
        if (f[2].starts_with("loop") || f[2].starts_with("ram")) continue;
        any = true;
        v[0] += std::stoull(f[3]);
        v[1] += std::stoull(f[7]);
        v[2] += std::stoull(f[5]) * 512;
        v[3] += std::stoull(f[9]) * 512;
        v[4] += std::stoull(f[6]);
        v[5] += std::stoull(f[10]);
      }
      if (any)
        st["io_stats"] = json{{"read_count", v[0]}, {"write_count", v[1]}, {"read_bytes", v[2]}, {"write_bytes", v[3]},
                              {"read_time", v[4]}, {"write_time", v[5]}};
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    logger().error("Error getting storage info: {}", e.what());
    st["disks"] = disks;
  }
  return st;
}

json network() {
  json net = json::object();
  json interfaces = json::array();
  try {
    std::vector<std::string> order;
    std::map<std::string, json> by_name;
    for (const auto& a : platforms::interface_addresses()) {
      if (!by_name.contains(a.interface)) {
        order.push_back(a.interface);
        by_name[a.interface] = json::array();
      }
      by_name[a.interface].push_back(json{{"family", std::to_string(a.family_number)},
                                          {"address", a.address},
                                          {"netmask", a.netmask ? json(*a.netmask) : json(nullptr)},
                                          {"broadcast", a.broadcast ? json(*a.broadcast) : json(nullptr)}});
    }
    for (const auto& name : order) interfaces.push_back(json{{"name", name}, {"addresses", by_name[name]}});
    net["interfaces"] = interfaces;
    try {
      std::uint64_t v[8] = {};
      bool any = false;
      for (const auto& line : lines_of(sysroot::read_file("/proc/net/dev").value_or(""))) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto f = split_blanks(line.substr(colon + 1));
        if (f.size() < 16) continue;
        any = true;
        v[0] += std::stoull(f[8]);   // bytes sent
        v[1] += std::stoull(f[0]);   // bytes received
        v[2] += std::stoull(f[9]);   // packets sent
        v[3] += std::stoull(f[1]);   // packets received
        v[4] += std::stoull(f[2]);   // errors in
        v[5] += std::stoull(f[10]);  // errors out
        v[6] += std::stoull(f[3]);   // dropped in
        v[7] += std::stoull(f[11]);  // dropped out
      }
      if (any)
        net["io_stats"] = json{{"bytes_sent", v[0]}, {"bytes_recv", v[1]}, {"packets_sent", v[2]}, {"packets_recv", v[3]},
                               {"errin", v[4]},      {"errout", v[5]},     {"dropin", v[6]},       {"dropout", v[7]}};
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    logger().error("Error getting network info: {}", e.what());
    net["interfaces"] = interfaces;
  }
  return net;
}

json software(platforms::AbstractPlatform* platform) {
  json sw = json::object();
  try {
    json runtime = json::object();
    runtime["version"] = platforms::version_info().version.value_or("");
    std::error_code ec;
    runtime["executable"] = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    runtime["platform"] = "linux";
    json search = json::array();
    if (const char* path = ::getenv("PATH")) {
      std::stringstream in(path);
      for (std::string entry; std::getline(in, entry, ':') && search.size() < 5;) search.push_back(entry);
    }
    runtime["search_path"] = search;
    sw["agent_runtime"] = runtime;
    json env = json::object();
    for (const char* name : {"PATH", "HOME", "USER", "USERNAME", "COMPUTERNAME", "HOSTNAME", "SHELL", "TERM"})
      if (const char* v = ::getenv(name)) env[name] = v;
    sw["environment"] = env;
    if (auto text = sysroot::read_file("/etc/os-release")) {
      json distribution = json::object();
      for (const auto& raw : lines_of(*text)) {
        const std::string line = trim(raw);
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        distribution[line.substr(0, eq)] = value;
      }
      sw["distribution"] = distribution;
    }
    try {
      const auto uname = run_clean(platform, {"uname", "-r"}, 5s);
      if (uname.exit_code == 0) sw["kernel_version"] = trim(uname.out);
    } catch (const std::exception& e) {
      logger().debug("uname -r: {}", e.what());
    }
  } catch (const std::exception& e) {
    logger().error("Error getting software info: {}", e.what());
  }
  return sw;
}

json security(platforms::AbstractPlatform* platform) {
  json sec = json::object();
  try {
    sec["is_admin"] = platforms::running_privileged();
    json firewall = json{{"status", "unknown"}, {"details", json::array()}};
    try {
      const auto ufw = run_clean(platform, {"ufw", "status"}, 5s);
      if (ufw.exit_code == 0) {
        std::string lowered = ufw.out;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lowered.find("status: active") != std::string::npos) firewall["status"] = "active";
        else if (lowered.find("status: inactive") != std::string::npos) firewall["status"] = "inactive";
        json details = json::array();
        for (const auto& line : lines_of(ufw.out)) details.push_back(line);
        firewall["details"] = details;
      } else if (run_clean(platform, {"iptables", "-L"}, 5s).exit_code == 0) {
        firewall["status"] = "configured";
        firewall["details"] = json::array({"iptables rules configured"});
      }
    } catch (const std::exception& e) {
      firewall["error"] = e.what();
    }
    sec["firewall"] = firewall;
  } catch (const std::exception& e) {
    logger().error("Error getting security info: {}", e.what());
  }
  return sec;
}

// CPU use since the process was last read by any inventory, per pid (with its start time,
// so that a reused pid starts afresh). A process no inventory has read yet is read just before
// the one-second processor sample, so that it too has a figure over a real interval.
struct LastRead {
  std::uint64_t start_ticks = 0, cpu_ticks = 0;
  std::chrono::steady_clock::time_point at;
};
std::map<pid_t, LastRead>& last_reads() {
  static std::map<pid_t, LastRead> reads;
  return reads;
}

json performance() {
  json perf = json::object();
  try {
    std::map<pid_t, LastRead> first_reads;
    {
      std::lock_guard lock(process_info_lock());
      const auto now = std::chrono::steady_clock::now();
      for (const auto& p : process_table::list_processes())
        if (auto it = last_reads().find(p.pid); it == last_reads().end() || it->second.start_ticks != p.start_ticks)
          first_reads[p.pid] = LastRead{p.start_ticks, p.cpu_ticks, now};
    }
    const auto before = per_cpu_times();
    std::this_thread::sleep_for(1s);
    const auto after = per_cpu_times();
    json per_core = json::array();
    double sum = 0;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
      const double pct = round2(metrics::cpu_percent(before[i], after[i]));
      per_core.push_back(pct);
      sum += pct;
    }
    perf["cpu_per_core"] = per_core;
    perf["cpu_average"] = per_core.empty() ? 0.0 : sum / static_cast<double>(per_core.size());
    const auto load = metrics::load_average();
    perf["load_average"] = json{{"1min", load[0]}, {"5min", load[1]}, {"15min", load[2]}};
    perf["process_count"] = metrics::process_count();

    struct Row {
      json record;
      double cpu, memory;
    };
    std::vector<Row> rows;
    const double total_memory = static_cast<double>(metrics::read_memory().total);
    const double ticks = static_cast<double>(process_table::clock_ticks_per_second());
    {
      std::lock_guard lock(process_info_lock());
      const auto now = std::chrono::steady_clock::now();
      std::map<pid_t, LastRead> seen;
      for (const auto& p : process_table::list_processes()) {
        double cpu = 0;
        const LastRead* last = nullptr;
        if (auto it = last_reads().find(p.pid); it != last_reads().end() && it->second.start_ticks == p.start_ticks) last = &it->second;
        else if (auto first = first_reads.find(p.pid); first != first_reads.end() && first->second.start_ticks == p.start_ticks)
          last = &first->second;
        if (last) {
          const double elapsed = std::chrono::duration<double>(now - last->at).count();
          if (elapsed > 0) cpu = static_cast<double>(p.cpu_ticks - std::min(p.cpu_ticks, last->cpu_ticks)) / ticks / elapsed * 100;
        }
        seen[p.pid] = LastRead{p.start_ticks, p.cpu_ticks, now};
        const double memory = total_memory > 0 ? static_cast<double>(p.rss_bytes) / total_memory * 100 : 0.0;
        rows.push_back({json{{"pid", p.pid}, {"name", utf8::sanitize(p.name)}, {"cpu_percent", round2(cpu)}, {"memory_percent", memory}},
                        cpu, memory});
      }
      last_reads() = std::move(seen);
    }
    auto top = [&](auto key) {
      std::vector<Row> sorted = rows;
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) { return key(a) > key(b); });
      json out = json::array();
      for (std::size_t i = 0; i < sorted.size() && i < 5; ++i) out.push_back(sorted[i].record);
      return out;
    };
    perf["top_cpu_processes"] = top([](const Row& r) { return r.cpu; });
    perf["top_memory_processes"] = top([](const Row& r) { return r.memory; });
  } catch (const std::exception& e) {
    logger().error("Error getting performance info: {}", e.what());
  }
  return perf;
}

}  // namespace

json SystemCommands::get_system_assets() {
  try {
    json assets = json::object();
    assets["system_info"] = system_info();
    assets["hardware"] = hardware(platform_);
    assets["storage"] = storage();
    assets["network"] = network();
    assets["software"] = software(platform_);
    assets["security"] = security(platform_);
    assets["performance"] = performance();
    json r = json::object();
    r["status"] = "success";
    r["assets"] = std::move(assets);
    r["collected_at"] = iso_local(std::time(nullptr));
    return r;
  } catch (const std::exception& e) {
    return json{{"status", "error"}, {"message", std::string("Failed to collect system assets: ") + e.what()}, {"assets", json::object()}};
  }
}

}  // namespace tamber::commands

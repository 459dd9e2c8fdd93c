#pragma once
// The agent's toolbox for the host it runs on: installed applications, uninstall, running
// processes, kill. Plain blocking calls returning JSON-ready records; each call makes a fresh
// object that knows nothing but the operating system's name.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "support/wire_json.hpp"

namespace tamber::commands {

class SystemCommands {
 public:
  // The lower-case operating-system name: "linux", "windows" or "darwin".
  explicit SystemCommands(std::string system = current_system());
  static std::string current_system();
  const std::string& system() const { return system_; }

  json get_installed_applications();
  json uninstall_application(const std::string& application_name);
  json get_running_processes(bool show_all = false, double min_cpu = 0.0, double min_memory = 0.0);
  json kill_process(long long pid);

 private:
  json linux_applications();
  json linux_uninstall(const std::string& name);
  std::string system_;
};

// Serialises enumerations of every process (shared with the inventory).
std::mutex& process_info_lock();

std::string format_size(double bytes);
std::string format_uptime(std::int64_t boot_time, std::int64_t now);

// A package name that package managers can only read as a name: no option, no pattern.
bool is_plain_package_name(const std::string& name);

// The listing tools' outputs, parsed into application records.
json parse_dpkg_list(const std::string& output);
json parse_rpm_query(const std::string& output);
json parse_pacman_query(const std::string& output);
json parse_snap_list(const std::string& output);
json parse_windows_applications(const std::string& json_text);
struct MacProbes {
  std::function<std::string(const std::string& path)> codesign_publisher;  // "" when unsigned
  std::function<std::string(const std::string& path)> size;                // "" when unknown
};
json parse_macos_applications(const std::string& json_text, const MacProbes& probes);

}  // namespace tamber::commands

#pragma once
// The agent's toolbox for the host it runs on: installed applications, uninstall, running
// processes, kill. Plain blocking calls returning JSON-ready records; each call makes a fresh
// object that knows the operating system's name and the platform it is given.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platforms/abstract_platform.hpp"
#include "platforms/host_actions.hpp"
#include "platforms/inventory.hpp"
#include "platforms/process.hpp"
#include "support/wire_json.hpp"

namespace tamber::services {
class UserSessionService;
}

namespace tamber::commands {

class SystemCommands {
 public:
  // The lower-case operating-system name: "linux", "windows" or "darwin". The platform runs
  // tools with its clean environment and lists sessions; null on a system the agent does not
  // support.
  explicit SystemCommands(platforms::AbstractPlatform* platform, std::string system = current_system());
  static std::string current_system();
  const std::string& system() const { return system_; }

  json get_installed_applications();
  json uninstall_application(const std::string& application_name);
  json get_running_processes(bool show_all = false, double min_cpu = 0.0, double min_memory = 0.0);
  json kill_process(long long pid);

  // User sessions (the user-agent columns stay "none" without a user session service: null).
  json get_user_sessions(services::UserSessionService* user_sessions);
  json get_webrtc_sessions(services::UserSessionService* user_sessions);
  json logoff_session(const std::string& session_id);

  // The system assets inventory: every section, each failing on its own.
  json get_system_assets();

  // Patch management.
  json check_available_updates();
  json install_updates(const std::vector<std::string>& update_ids, bool install_all);
  json get_update_history(int days = 30);
  json get_pending_reboot_status();

 private:
  json linux_applications();
  json linux_uninstall(const std::string& name);
  platforms::AbstractPlatform* platform_;
  std::string system_;
};

// Serialises enumerations of every process (shared with the inventory).
std::mutex& process_info_lock();

// Runs a tool with the platform's clean environment (without a platform, the agent's own;
// 0 ms: no time limit).
// leave_running: at the time limit the program is left to finish in the background (a package
// manager must not die half-way) instead of being killed; TimeoutExpired is thrown either way.
subprocess::Completed run_clean(platforms::AbstractPlatform* platform, const std::vector<std::string>& argv, std::chrono::milliseconds limit = {},
                                bool leave_running = false);
// Documented sudo chains run the command directly when the agent already has root rights.
using platforms::privileged;

using platforms::inventory::format_size;
std::string format_uptime(std::int64_t boot_time, std::int64_t now);

// A package name that package managers can only read as a name: no option, no pattern.
bool is_plain_package_name(const std::string& name);

// The listing tools' outputs, parsed into application records.
json parse_dpkg_list(const std::string& output);
json parse_rpm_query(const std::string& output);
json parse_pacman_query(const std::string& output);
json parse_snap_list(const std::string& output);

// A session id from the server that tools can only read as a session or terminal name.
bool is_plain_session_id(const std::string& id);

// Patch sources, parsed into update records and history entries.
std::string linux_package_manager(platforms::AbstractPlatform* platform);  // "" when none of apt, yum, dnf, zypper, pacman is there
json parse_apt_upgradable(const std::string& output);
json parse_yum_check_update(const std::string& output);
json parse_zypper_updates(const std::string& output);
json parse_pacman_updates(const std::string& output);
json parse_apt_history(const std::string& log, std::int64_t cutoff);
json parse_yum_history(const std::string& output, std::int64_t cutoff);
// The check result: status, updates, count, critical_count (and the manager when given).
json check_result(json updates, const std::string& package_manager);

}  // namespace tamber::commands

// Patch management: available operating-system updates, their installation, the update
// history and whether a restart is pending.

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <regex>
#include <sstream>

#include "commands/system_commands.hpp"
#include "platforms/abstract_platform.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "platforms/process.hpp"
#include "support/sysroot.hpp"
#include "support/utf8.hpp"

namespace tamber::commands {

using namespace std::chrono_literals;

namespace {

using text::split_blanks;
using text::lines_of;
using text::trim;
using text::lower;

spdlog::logger& logger() { return log::channel("commands.system_commands"); }

bool blank(const std::string& s) { return trim(s).empty(); }

json update_record(const std::string& id, const std::string& title, const std::string& version, bool security,
                   bool reboot_required) {
  json r = json::object();
  r["id"] = id;
  r["title"] = title;
  r["version"] = version;
  r["type"] = security ? "Security" : "Update";
  r["severity"] = security ? "Important" : "Normal";
  r["size_mb"] = 0;
  r["description"] = "";
  r["reboot_required"] = reboot_required;
  return r;
}

// Midnight (local time) of a "YYYY-MM-DD..." date; nullopt when it is not one.
std::optional<std::int64_t> day_start(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text.substr(0, text.find(' ')));
  in >> std::get_time(&tm, "%Y-%m-%d");
  if (in.fail()) return std::nullopt;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

subprocess::Environment package_environment(platforms::AbstractPlatform* platform) {
  auto env = platform ? platform->get_clean_environment() : subprocess::current_environment();
  // Package managers must never stop to ask: nobody is there to answer.
  env["DEBIAN_FRONTEND"] = "noninteractive";
  return env;
}

// A package manager is never killed half-way (that leaves a half-changed system and a broken
// package database): at its time limit it is left to finish in the background.
subprocess::Completed run_tool(platforms::AbstractPlatform* platform, const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit) {
  subprocess::Options options;
  options.timeout = limit;
  options.env = package_environment(platform);
  options.leave_running_on_timeout = true;
  return subprocess::run(argv, options);
}

}  // namespace

json check_result(json updates, const std::string& package_manager) {
  std::size_t critical = 0;
  for (const auto& u : updates)
    if (u.value("type", std::string()) == "Security" || u.value("severity", std::string()) == "Critical") ++critical;
  const std::size_t count = updates.size();
  json r = json::object();
  r["status"] = "success";
  r["updates"] = std::move(updates);
  r["count"] = count;
  r["critical_count"] = critical;
  if (!package_manager.empty()) r["package_manager"] = package_manager;
  return r;
}

std::string linux_package_manager(platforms::AbstractPlatform* platform) {
  const auto env = package_environment(platform);
  for (const char* manager : {"apt", "yum", "dnf", "zypper", "pacman"})
    if (subprocess::which(manager, &env)) return manager;
  return "";
}

json parse_apt_upgradable(const std::string& output) {
  json updates = json::array();
  const auto lines = lines_of(output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = split_blanks(lines[i]);
    if (f.size() < 2) continue;
    updates.push_back(update_record(f[0].substr(0, f[0].find('/')), f[0], f[1], lines[i].find("-security") != std::string::npos, false));
  }
  return updates;
}

json parse_yum_check_update(const std::string& output) {
  json updates = json::array();
  for (const auto& line : lines_of(output)) {
    if (blank(line) || line.starts_with("Loading") || line.starts_with("Last") || line.starts_with("Loaded")) continue;
    const auto f = split_blanks(line);
    if (f.size() < 3) continue;
    updates.push_back(update_record(f[0], f[0], f[1], false, lower(f[0]).find("kernel") != std::string::npos));
  }
  return updates;
}

json parse_zypper_updates(const std::string& output) {
  json updates = json::array();
  for (const auto& line : lines_of(output)) {
    if (line.find('|') == std::string::npos || line.starts_with("Loading") || line.starts_with("Repository")) continue;
    std::vector<std::string> parts;
    std::stringstream in(line);
    for (std::string p; std::getline(in, p, '|');) parts.push_back(trim(p));
    // The table's own header row ("S | Repository | Name | ...") is not an update.
    if (parts.size() < 3 || parts[2] == "Name") continue;
    updates.push_back(update_record(parts[2], parts[2], parts.size() >= 5 ? parts[4] : "", false, false));
  }
  return updates;
}

json parse_pacman_updates(const std::string& output) {
  json updates = json::array();
  for (const auto& line : lines_of(output)) {
    const auto f = split_blanks(line);
    if (f.size() < 2) continue;
    updates.push_back(update_record(f[0], f[0], f.size() > 3 ? f[3] : f[1], false, lower(f[0]).find("linux") != std::string::npos));
  }
  return updates;
}

json parse_apt_history(const std::string& log, std::int64_t cutoff) {
  json history = json::array();
  std::optional<json> open;
  bool skipping = false;
  for (const auto& line : lines_of(log)) {
    if (line.starts_with("Start-Date:")) {
      if (open) history.push_back(std::move(*open));
      open.reset();
      const std::string date = trim(line.substr(11));
      const auto day = day_start(date);
      skipping = day && *day < cutoff;
      if (!skipping) open = json{{"date", date}, {"operation", "Installation"}, {"result", "Completed"}};
      continue;
    }
    if (skipping || !open) continue;
    if (line.starts_with("Install:") || line.starts_with("Upgrade:")) (*open)["title"] = trim(line);
  }
  if (open) history.push_back(std::move(*open));
  if (history.size() > 100) history.erase(history.begin() + 100, history.end());
  return history;
}

json parse_yum_history(const std::string& output, std::int64_t cutoff) {
  json history = json::array();
  const auto lines = lines_of(output);
  for (std::size_t i = 2; i < lines.size() && history.size() < 100; ++i) {
    if (blank(lines[i])) continue;
    std::vector<std::string> parts;
    std::stringstream in(lines[i]);
    for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
    if (parts.size() < 3) continue;
    const std::string date = trim(parts[2]);
    const auto day = day_start(date);
    if (!day || *day < cutoff) continue;
    history.push_back(json{{"title", trim(parts[1])}, {"date", date}, {"operation", trim(parts[1])}, {"result", "Completed"}});
  }
  return history;
}

json SystemCommands::check_available_updates() {
  try {
    if (system_ != "linux") return json{{"status", "error"}, {"message", "Unsupported system: " + system_}};
    try {
      const std::string manager = linux_package_manager(platform_);
      if (manager.empty()) return json{{"status", "error"}, {"message", "No supported package manager found"}};
      if (manager == "apt") {
        run_tool(platform_, privileged({"apt", "update"}), 60s);
        const auto listed = run_tool(platform_, {"apt", "list", "--upgradable"}, 30s);
        return check_result(listed.exit_code == 0 ? parse_apt_upgradable(utf8::sanitize(listed.out)) : json::array(), manager);
      }
      if (manager == "yum" || manager == "dnf") {
        const auto listed = run_tool(platform_, {manager, "check-update"}, 60s);
        const bool ok = listed.exit_code == 0 || listed.exit_code == 100;
        return check_result(ok ? parse_yum_check_update(utf8::sanitize(listed.out)) : json::array(), manager);
      }
      if (manager == "zypper") {
        const auto listed = run_tool(platform_, {"zypper", "list-updates"}, 60s);
        return check_result(listed.exit_code == 0 ? parse_zypper_updates(utf8::sanitize(listed.out)) : json::array(), manager);
      }
      const auto listed = run_tool(platform_, {"pacman", "-Qu"}, 30s);
      return check_result(listed.exit_code == 0 ? parse_pacman_updates(utf8::sanitize(listed.out)) : json::array(), manager);
    } catch (const std::exception& e) {
      logger().error("Error checking Linux updates: {}", e.what());
      return json{{"status", "error"}, {"message", e.what()}};
    }
  } catch (const std::exception& e) {
    logger().error("Error checking for updates: {}", e.what());
    return json{{"status", "error"}, {"message", e.what()}};
  }
}

json SystemCommands::install_updates(const std::vector<std::string>& update_ids, bool install_all) {
  try {
    if (system_ != "linux") return json{{"status", "error"}, {"message", "Unsupported system: " + system_}};
    const std::string manager = linux_package_manager(platform_);
    if (manager.empty()) return json{{"status", "error"}, {"message", "No supported package manager found"}};
    if (!install_all && update_ids.empty()) return json{{"status", "error"}, {"message", "No update IDs specified"}};
    for (const auto& id : update_ids)
      if (!is_plain_package_name(id)) return json{{"status", "error"}, {"message", "Invalid update id: \"" + id + "\""}};
    std::vector<std::string> argv;
    if (manager == "apt") argv = install_all ? std::vector<std::string>{"apt", "upgrade", "-y"}
                                             : std::vector<std::string>{"apt", "install", "--only-upgrade", "-y"};
    else if (manager == "yum" || manager == "dnf") argv = {manager, "update", "-y"};
    else if (manager == "zypper") argv = {"zypper", "update", "-y"};
    else argv = install_all ? std::vector<std::string>{"pacman", "-Syu", "--noconfirm"} : std::vector<std::string>{"pacman", "-S", "--noconfirm"};
    argv = privileged(std::move(argv));
    if (!install_all) {
      argv.push_back("--");
      argv.insert(argv.end(), update_ids.begin(), update_ids.end());
    }
    const auto done = run_tool(platform_, argv, 600s);
    if (done.exit_code == 0) return json{{"status", "success"}, {"message", "Updates installed successfully"}};
    return json{{"status", "error"}, {"message", done.err.empty() ? std::string("Installation failed") : utf8::sanitize(done.err)}};
  } catch (const std::exception& e) {
    logger().error("Error installing updates: {}", e.what());
    return json{{"status", "error"}, {"message", e.what()}};
  }
}

json SystemCommands::get_update_history(int days) {
  try {
    if (system_ != "linux") return json::array();
    try {
      const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) - static_cast<std::int64_t>(days) * 86400;
      const std::string manager = linux_package_manager(platform_);
      if (manager == "apt") {
        auto log = sysroot::read_file("/var/log/apt/history.log");
        return log ? parse_apt_history(utf8::sanitize(*log), cutoff) : json::array();
      }
      if (manager == "yum" || manager == "dnf") {
        const auto listed = run_tool(platform_, {manager, "history", "list", "--reverse"}, 30s);
        return listed.exit_code == 0 ? parse_yum_history(utf8::sanitize(listed.out), cutoff) : json::array();
      }
      return json::array();
    } catch (const std::exception& e) {
      logger().error("Error getting Linux update history: {}", e.what());
      return json::array();
    }
  } catch (const std::exception& e) {
    logger().error("Error getting update history: {}", e.what());
    return json::array();
  }
}

json SystemCommands::get_pending_reboot_status() {
  try {
    if (system_ != "linux") return json{{"reboot_required", false}};
    std::error_code ec;
    if (std::filesystem::exists(sysroot::path("/var/run/reboot-required"), ec) ||
        std::filesystem::exists(sysroot::path("/run/reboot-required"), ec))
      return json{{"reboot_required", true}};
    try {
      if (run_tool(platform_, {"needs-restarting", "-r"}, 10s).exit_code == 1)
        return json{{"reboot_required", true}, {"reason", "System services require restart"}};
    } catch (const std::exception&) {
      // No such tool here, or it failed: nothing more to learn.
    }
    return json{{"reboot_required", false}};
  } catch (const std::exception& e) {
    logger().error("Error checking reboot status: {}", e.what());
    return json{{"reboot_required", false}, {"error", e.what()}};
  }
}

}  // namespace tamber::commands

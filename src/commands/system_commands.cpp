#include "commands/system_commands.hpp"
#include "services/user_session_service.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

#include "metrics/core.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/host.hpp"
#include "platforms/inventory.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "platforms/process_table.hpp"
#include "platforms/process.hpp"
#include "support/utf8.hpp"

namespace tamber::commands {

namespace process_table = platforms::process_table;

using namespace std::chrono_literals;

namespace {

using text::split_blanks;
using text::lines_of;

spdlog::logger& logger() { return log::channel("commands.system_commands"); }

std::string join(const std::vector<std::string>& parts, std::size_t from, const char* sep = " ") {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

using platforms::inventory::application_record;

json status(const std::string& s, const std::string& message) { return json{{"status", s}, {"message", message}}; }

std::string local_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

subprocess::Completed run_clean(platforms::AbstractPlatform* platform, const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit, bool leave_running) {
  subprocess::Options options;
  options.timeout = limit;
  options.leave_running_on_timeout = leave_running;
  if (platform) return platform->run_subprocess_clean(argv, options);
  return subprocess::run(argv, options);
}


std::mutex& process_info_lock() {
  static std::mutex lock;
  return lock;
}

SystemCommands::SystemCommands(platforms::AbstractPlatform* platform, std::string system)
    : platform_(platform), system_(std::move(system)) {}

std::string SystemCommands::current_system() {
  std::string kind = platforms::get_platform_type();
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  return kind;
}

std::string format_uptime(std::int64_t boot_time, std::int64_t now) {
  if (boot_time <= 0 || now < boot_time) return "Unknown";
  const std::int64_t total = now - boot_time;
  const std::int64_t days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60, seconds = total % 60;
  if (days > 0) return std::to_string(days) + "d " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m " + std::to_string(seconds) + "s";
}

bool is_plain_package_name(const std::string& name) {
  if (name.empty() || name.size() > 256 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

json parse_dpkg_list(const std::string& output) {
  json apps = json::array();
  const auto lines = lines_of(output);
  // The header names the columns; since dpkg shows the architecture, the description starts
  // after it rather than taking the architecture in as its first word.
  const bool has_architecture = lines.size() > 3 && lines[3].find("Architecture") != std::string::npos;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    if (!lines[i].starts_with("ii")) continue;
    const auto f = split_blanks(lines[i]);
    if (f.size() < 3) continue;
    json r = application_record(f[1], f[2]);
    r["description"] = join(f, has_architecture ? 4 : 3);
    apps.push_back(std::move(r));
  }
  return apps;
}

json parse_rpm_query(const std::string& output) {
  json apps = json::array();
  for (const auto& line : lines_of(output)) {
    if (line.empty()) continue;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto bar = line.find('|', start);
      parts.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (parts.size() < 5) continue;
    const std::string date = all_digits(parts[3]) ? local_time(std::stoll(parts[3]), "%Y-%m-%d") : "";
    const std::string size = all_digits(parts[4]) ? format_size(std::stod(parts[4])) : "";
    apps.push_back(application_record(parts[0], parts[1], parts[2], date, size));
  }
  return apps;
}

json parse_pacman_query(const std::string& output) {
  json apps = json::array();
  for (const auto& line : lines_of(output)) {
    const auto f = split_blanks(line);
    if (f.size() < 2) continue;
    json r = application_record(f[0], f[1]);
    r["description"] = "";
    apps.push_back(std::move(r));
  }
  return apps;
}

json parse_snap_list(const std::string& output) {
  json apps = json::array();
  const auto lines = lines_of(output);
  // Older snap prints "Name Version Rev Developer Notes", newer ones put "Tracking" before
  // "Publisher": the header says which column holds the publisher.
  std::size_t publisher_column = 3;
  if (!lines.empty()) {
    const auto header = split_blanks(lines[0]);
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == "Publisher" || header[i] == "Developer") publisher_column = i;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("Name")) continue;
    const auto f = split_blanks(lines[i]);
    if (f.size() < 3) continue;
    json r = application_record(f[0], f[1], f.size() > 3 && publisher_column < f.size() ? f[publisher_column] : "");
    r["description"] = "Snap package";
    apps.push_back(std::move(r));
  }
  return apps;
}

json SystemCommands::get_installed_applications() {
  if (system_ == "linux") return linux_applications();
  // The Windows and macOS listings run their own tools; this build carries the Linux one.
  return json::array();
}

json SystemCommands::linux_applications() {
  json apps = json::array();
  struct Source {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    json (*parse)(const std::string&);
  };
  const Source sources[] = {
      {{"dpkg", "-l"}, 10s, parse_dpkg_list},
      {{"rpm", "-qa", "--qf", "%{NAME}|%{VERSION}|%{VENDOR}|%{INSTALLTIME}|%{SIZE}\n"}, 0ms, parse_rpm_query},
      {{"pacman", "-Q"}, 10s, parse_pacman_query},
      {{"snap", "list"}, 10s, parse_snap_list},
  };
  for (const auto& source : sources) {
    if (!apps.empty()) break;
    try {
      const auto done = run_clean(platform_, source.argv, source.limit);
      if (done.exit_code == 0) apps = source.parse(utf8::sanitize(done.out));
    } catch (const std::exception&) {
      // A missing tool or a time-out: the next source is asked.
    }
  }
  return apps;
}

json SystemCommands::uninstall_application(const std::string& application_name) {
  try {
    if (system_ == "linux") return linux_uninstall(application_name);
    return status("error", "Uninstall is not supported on this system: " + system_);
  } catch (const std::exception& e) {
    return status("error", e.what());
  }
}

json SystemCommands::linux_uninstall(const std::string& name) {
  // The name is only ever a name: no option, no wildcard, no apt pattern or regular expression.
  if (!is_plain_package_name(name)) return status("error", "Invalid package name: \"" + name + "\"");
  struct Manager {
    const char* tool;
    std::vector<std::string> remove;
  };
  const Manager managers[] = {
      {"apt", {"apt-get", "remove", "-y"}}, {"yum", {"yum", "remove", "-y"}}, {"dnf", {"dnf", "remove", "-y"}},
      {"pacman", {"pacman", "-R", "--noconfirm"}}, {"snap", {"snap", "remove"}},
  };
  for (const auto& m : managers) {
    try {
      if (run_clean(platform_, {"which", m.tool}, 10s).exit_code != 0) continue;
      if (std::string(m.tool) == "apt") {
        // apt-get reads a name that is not a package as a regular expression ("a.b" matches
        // far more than one package); only an installed package's exact name goes through.
        const auto known = run_clean(platform_, {"dpkg-query", "-W", "-f=${Status}", "--", name}, 10s);
        if (known.exit_code != 0 || known.out.find("installed") == std::string::npos ||
            known.out.find("not-installed") != std::string::npos)
          return status("error", "Package \"" + name + "\" is not installed");
      }
      auto argv = privileged(m.remove);
      argv.push_back("--");
      argv.push_back(name);
      // Never killed half-way (a half-removed package, a broken dpkg state): a removal that
      // outlasts its limit finishes in the background, and no other manager is started
      // beside it.
      subprocess::Completed done;
      try {
        done = run_clean(platform_, argv, 30s, true);
      } catch (const subprocess::TimeoutExpired&) {
        return status("error", "Removing \"" + name + "\" takes longer than 30 seconds; it goes on in the background");
      }
      if (done.exit_code == 0) return status("success", "Successfully removed \"" + name + "\"");
      return status("error", utf8::sanitize(done.err.empty() ? done.out : done.err));
    } catch (const std::exception&) {
      // Not usable after all (or too slow): the next manager is tried.
    }
  }
  return status("error", "No suitable package manager found or application not found");
}

json SystemCommands::get_running_processes(bool show_all, double min_cpu, double min_memory) {
  json listing = json::object();
  listing["processes"] = json::array();
  listing["system_stats"] = json::object();
  try {
    const auto before = metrics::read_cpu_times();
    std::this_thread::sleep_for(1s);
    const auto after = metrics::read_cpu_times();
    const auto memory = metrics::read_memory();
    json stats = json::object();
    stats["cpu_percent"] = before && after ? std::round(metrics::cpu_percent(*before, *after) * 10) / 10 : 0.0;
    stats["memory_percent"] = std::round(metrics::memory_percent(memory) * 10) / 10;
    stats["memory_total"] = memory.total;
    stats["memory_used"] = memory.used;
    stats["memory_available"] = memory.available;
    const std::int64_t boot = process_table::boot_time();
    stats["uptime"] = format_uptime(boot, std::time(nullptr));
    listing["system_stats"] = std::move(stats);

    std::vector<process_table::Process> first;
    std::chrono::steady_clock::time_point sampled;
    {
      std::lock_guard lock(process_info_lock());
      first = process_table::list_processes();
      sampled = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(100ms);
    const double ticks = static_cast<double>(process_table::clock_ticks_per_second());
    const double total_memory = static_cast<double>(memory.total);
    for (const auto& p : first) {
      const auto again = process_table::read_process(p.pid);
      if (!again || again->start_ticks != p.start_ticks) continue;  // gone, or its pid reused
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - sampled).count();
      const double used = static_cast<double>(again->cpu_ticks - std::min(again->cpu_ticks, p.cpu_ticks)) / ticks;
      json r = json::object();
      r["pid"] = p.pid;
      r["name"] = utf8::sanitize(p.name);
      r["cpu_percent"] = elapsed > 0 ? std::round(used / elapsed * 1000) / 10 : 0.0;
      r["memory_percent"] = total_memory > 0 ? static_cast<double>(p.rss_bytes) / total_memory * 100 : 0.0;
      r["memory_mb"] = static_cast<double>(p.rss_bytes) / 1048576.0;
      r["status"] = process_table::state_name(p.state);
      r["username"] = process_table::user_name(p.uid);
      r["create_time"] = boot > 0 ? local_time(static_cast<std::time_t>(boot + static_cast<std::int64_t>(p.start_ticks / ticks)),
                                               "%Y-%m-%d %H:%M:%S")
                                  : "";
      r["num_threads"] = p.threads;
      r["cmdline"] = utf8::sanitize(p.cmdline.empty() ? p.name : join(p.cmdline, 0));
      if (show_all || (r["cpu_percent"].get<double>() >= min_cpu && r["memory_percent"].get<double>() >= min_memory))
        listing["processes"].push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    logger().error("Error getting running processes: {}", e.what());
  }
  return listing;
}

json SystemCommands::kill_process(long long pid) {
  // Values from the server reach kill() only as one real process: never a group (pid <= 0),
  // never init, never the agent itself.
  if (pid <= 1 || pid == platforms::own_process_id() || pid > 0x3fffffff)
    return status("error", "Refusing to kill process " + std::to_string(pid) + ": not a process the agent may end");
  const auto target = process_table::read_process(static_cast<int>(pid));
  const std::string id = std::to_string(pid);
  if (!target) return status("error", "Process " + id + " not found");
  auto ended = [&] {
    const auto now = process_table::read_process(static_cast<int>(pid));
    return !now || now->start_ticks != target->start_ticks || now->state == 'Z' || now->state == 'X';
  };
  std::string error;
  switch (platforms::signal_process(pid, false, &error)) {
    case platforms::SignalOutcome::sent: break;
    case platforms::SignalOutcome::no_such_process: return status("error", "Process " + id + " not found");
    case platforms::SignalOutcome::denied: return status("error", "Access denied to kill process " + id);
    case platforms::SignalOutcome::failed: return status("error", error);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended()) return status("success", "Process " + id + " terminated");
    std::this_thread::sleep_for(50ms);
  }
  if (ended()) return status("success", "Process " + id + " terminated");
  if (platforms::signal_process(pid, true, &error) != platforms::SignalOutcome::sent) return status("error", error);
  return status("success", "Process " + id + " force killed");
}

}  // namespace tamber::commands

// ---------------------------------------------------------------------------------------------
// User sessions

namespace tamber::commands {
namespace {

json remote_control_attributes() {
  json a = json::object();
  a["webrtc_capabilities"] = json{{"screen_sharing", true}, {"remote_input", true}, {"monitor_switching", true}, {"data_channel", true}};
  a["monitors"] = json::array();
  a["screen_resolution"] = nullptr;
  a["user_agent_process_id"] = nullptr;
  a["user_agent_start_time"] = nullptr;
  a["ipc_reachable"] = false;
  a["webrtc_ready"] = false;
  return a;
}

// A process's start, seconds since the epoch; null when it has gone.
json start_time_of(int pid) {
  const auto process = process_table::read_process(pid);
  const auto boot = process_table::boot_time();
  if (!process || boot == 0) return nullptr;
  return static_cast<double>(boot) + static_cast<double>(process->start_ticks) / static_cast<double>(process_table::clock_ticks_per_second());
}

bool has_tray(const json& record) {
  const std::string user = record.value("username", std::string());
  const std::string id = record.value("session_id", std::string());
  std::string lowered = id;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return !user.empty() && (id.find(':') != std::string::npos || id.starts_with("gui_") || lowered.find("console") != std::string::npos);
}

// Sessions straight from loginctl, for when the platform found none.
json loginctl_sessions(platforms::AbstractPlatform* platform_) {
  json records = json::array();
  try {
    const auto listed = run_clean(platform_, {"loginctl", "list-sessions", "--no-legend"}, 10s);
    if (listed.exit_code != 0) return records;
    for (const auto& line : lines_of(listed.out)) {
      const auto f = split_blanks(line);
      if (f.size() < 4) continue;
      if (all_digits(f[1]) && std::stoll(f[1]) < 1000) continue;
      if (f[2].starts_with("_")) continue;
      std::map<std::string, std::string> props;
      try {
        const auto shown = run_clean(platform_, {"loginctl", "show-session", f[0], "-p", "Type,State,Display"}, 5s);
        if (shown.exit_code != 0) continue;
        for (const auto& l : lines_of(shown.out))
          if (auto eq = l.find('='); eq != std::string::npos) props[l.substr(0, eq)] = l.substr(eq + 1);
      } catch (const std::exception&) {
        continue;
      }
      const std::string state = props.count("State") ? props["State"] : "active";
      const std::string type = props.count("Type") ? props["Type"] : "";
      if (state != "active" || (type != "x11" && type != "wayland")) continue;
      std::string upper = type;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      json r = json::object();
      r["session_id"] = f[0];
      r["session_name"] = "Session " + f[0] + " (" + upper + ")";
      r["username"] = f[2];
      r["state"] = "active";
      r["type"] = "gui";
      r["login_time"] = "";
      r["idle_time"] = "";
      r["is_console"] = f[3] == "seat0";
      r["is_remote"] = false;
      r["display"] = props.count("Display") ? json(props["Display"]) : json(nullptr);
      records.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    logger().error("Error getting Linux sessions fallback: {}", e.what());
  }
  return records;
}

}  // namespace

bool is_plain_session_id(const std::string& id) {
  if (id.empty() || id.size() > 64 || id[0] == '-' || id.find("..") != std::string::npos) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/'; });
}

json SystemCommands::get_user_sessions(services::UserSessionService* user_sessions) {
  json records = json::array();
  try {
    if (system_ != "linux") {
      logger().warn("Unsupported system for sessions: {}", system_);
      return records;
    }
    auto* platform = platform_;
    try {
      if (platform)
        for (const auto& s : platform->get_user_sessions(true)) {
          const json d = s.to_dict();
          json r = json::object();
          r["session_id"] = d["session_id"];
          r["session_name"] = d["session_name"];
          r["username"] = d["username"];
          r["state"] = s.is_active ? "active" : "inactive";
          r["type"] = d["type"];
          r["login_time"] = "active";
          r["idle_time"] = "";
          r["is_console"] = d["is_console"];
          r["is_remote"] = d["is_remote"];
          r["display"] = d["display"];
          records.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
      logger().error("Error getting Linux sessions: {}", e.what());
    }
    if (records.empty()) records = loginctl_sessions(platform_);
    logger().info("Got {} sessions before filtering", records.size());
    json kept = json::array();
    for (auto& r : records)
      if (!r.value("login_time", std::string()).empty() || r.value("type", std::string()) == "gui" || !r["display"].is_null())
        kept.push_back(std::move(r));
    if (kept.size() != records.size()) logger().info("Filtered from {} to {} sessions", records.size(), kept.size());
    const json attributes = remote_control_attributes();
    for (auto& r : kept) {
      r["has_tray"] = has_tray(r);
      r["user_agent_running"] = false;
      r["user_agent_alive"] = false;
      for (auto& [k, v] : attributes.items()) r[k] = v;
      try {
        if (auto* uss = user_sessions) {
          const auto id = r["session_id"].get<std::string>();
          if (auto agent = uss->user_agent_of(id)) {
            r["user_agent_running"] = true;
            r["user_agent_alive"] = agent->alive;
            r["user_agent_process_id"] = agent->pid;
            r["user_agent_start_time"] = start_time_of(agent->pid);
            r["ipc_reachable"] = agent->registered;
          }
          // The monitors reach the server on their own, as the user agent's monitor_list.
          uss->request_monitors(id);
        }
      } catch (const std::exception& e) {
        logger().debug("Failed to check user agent status for session {}: {}", wire::dumps(r["session_id"]), e.what());
      }
    }
    logger().info("Returning {} user sessions for client", kept.size());
    for (const auto& r : kept)
      logger().debug("Session: {} - {} - {}", r["session_id"].get<std::string>(), r["username"].get<std::string>(),
                     r["session_name"].get<std::string>());
    return kept;
  } catch (const std::exception& e) {
    logger().error("Error getting Linux sessions: {}", e.what());
    return json::array();
  }
}

namespace {

// A remote-control session record: the platform's session when it lists one, the placeholders
// otherwise, then the remote-control attributes with what the service knows of its user agent.
json webrtc_record(const std::string& id, const platforms::UserSession* listed,
                   std::optional<services::UserSessionService::AgentState> agent, services::UserSessionService& uss) {
  json r = json::object();
  r["session_id"] = id;
  r["username"] = listed ? listed->username : "unknown";
  r["session_name"] = listed ? listed->session_name : "Session " + id;
  r["is_active"] = listed ? listed->is_active : true;
  r["is_console"] = listed ? listed->is_console : true;
  r["is_remote"] = listed ? listed->is_remote : false;
  r["display"] = listed ? (listed->display ? json(*listed->display) : json()) : json(":0");
  r["user_agent_running"] = agent.has_value();
  r["user_agent_alive"] = agent ? agent->alive : false;
  const json attributes = remote_control_attributes();  // named: items() only views it
  for (auto& [k, v] : attributes.items()) r[k] = v;
  if (agent) {
    r["user_agent_process_id"] = agent->pid;
    r["user_agent_start_time"] = start_time_of(agent->pid);
    r["ipc_reachable"] = agent->registered;
  }
  uss.request_monitors(id);
  return r;
}

}  // namespace

json SystemCommands::get_webrtc_sessions(services::UserSessionService* user_sessions) {
  logger().info("[WEBRTC_SESSIONS] Starting get_webrtc_sessions with enhanced attributes");
  try {
    if (auto* uss = user_sessions; uss && system_ == "linux") {
      try {
        auto* platform = platform_;
        std::map<std::string, platforms::UserSession> listed;
        if (platform)
          for (auto& s : platform->get_user_sessions(false)) listed.emplace(s.session_id, std::move(s));
        json records = json::array();
        const auto tracked = uss->sessions_with_user_agents();
        for (const auto& id : tracked) {
          auto it = listed.find(id);
          records.push_back(webrtc_record(id, it == listed.end() ? nullptr : &it->second, uss->user_agent_of(id), *uss));
        }
        for (const auto& [id, session] : listed)
          if (std::find(tracked.begin(), tracked.end(), id) == tracked.end())
            records.push_back(webrtc_record(id, &session, std::nullopt, *uss));
        logger().info("Retrieved {} WebRTC-capable sessions from user session service", records.size());
        return records;
      } catch (const std::exception& e) {
        logger().debug("User session service not available, falling back to platform sessions: {}", e.what());
      }
    }
    json sessions = get_user_sessions(user_sessions);
    logger().info("[WEBRTC_SESSIONS] Using fallback mode with {} platform sessions (already enhanced with remote control attributes)",
                  sessions.size());
    return sessions;
  } catch (const std::exception& e) {
    logger().error("Error getting WebRTC sessions: {}", e.what());
    return json::array();
  }
}

json SystemCommands::logoff_session(const std::string& session_id) {
  try {
    if (system_ != "linux") return status("error", "Unsupported system: " + system_);
    // The id only ever names a session or a terminal, never an option or a pattern.
    if (!is_plain_session_id(session_id)) return status("error", "Invalid session id: \"" + session_id + "\"");
    if (run_clean(platform_, {"loginctl", "terminate-session", "--", session_id}, 10s).exit_code == 0 ||
        run_clean(platform_, {"pkill", "-KILL", "-t", session_id}, 10s).exit_code == 0)
      return status("success", "Session " + session_id + " terminated");
    return status("error", "Failed to terminate session");
  } catch (const std::exception& e) {
    return status("error", e.what());
  }
}

}  // namespace tamber::commands

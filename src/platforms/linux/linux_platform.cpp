#include "platforms/linux/linux_platform.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "support/log.hpp"
#include "support/sysroot.hpp"

namespace tamber::platforms::linux_ {
namespace {

spdlog::logger& logger() { return log::channel("platforms.linux.linux_platform"); }

std::string temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> os_release_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = trim(line.substr(prefix.size()));
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    value.erase(std::remove(value.begin(), value.end(), '\''), value.end());
    return value;
  }
  return std::nullopt;
}

std::string LinuxPlatform::get_operating_system() {
  std::string name = "Unknown";
  if (auto text = sysroot::read_file("/etc/os-release"))
    if (auto v = os_release_value(*text, "NAME")) name = *v;
  struct utsname u{};
  ::uname(&u);
  return name + " " + u.release;
}

std::optional<std::string> LinuxPlatform::get_supported_package_type() {
  try {
    std::string id;
    if (auto text = sysroot::read_file("/etc/os-release"))
      if (auto v = os_release_value(*text, "ID")) id = *v;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* deb[] = {"pop", "debian", "ubuntu", "linuxmint", "elementary"};
    static const char* rpm[] = {"alma", "rhel", "sles", "rocky", "amazon", "centos", "fedora", "opensuse"};
    for (auto d : deb)
      if (id == d) return "deb";
    for (auto r : rpm)
      if (id == r) return "rpm";
    if (subprocess::which("dpkg")) return "deb";
    if (subprocess::which("rpm")) return "rpm";
    return std::nullopt;
  } catch (const std::exception& e) {
    std::printf("Error determining package type: %s\n", e.what());
    return std::nullopt;
  }
}

void LinuxPlatform::setup_logging(LogMode mode) {
  const auto opts = logging_options();
  log::Settings settings;
  settings.level = opts.debug ? spdlog::level::debug : spdlog::level::info;
  settings.timestamps = opts.timestamps;
  settings.time_format = opts.time_format;
  settings.quiet_channels = noisy_channels();
  if (mode == LogMode::user_agent) {
    // The user agent's file log is added with the user-session work; until then it logs to
    // standard error in the timestamped form.
    settings.timestamps = true;
  }
  log::set_up(settings);
}

void LinuxPlatform::install_update(const std::string& file_path) {
  logger().error("Update installation is not available in this build: {}", file_path);
  throw std::runtime_error("update installation is not available in this build");
}

void LinuxPlatform::cleanup() {
  const std::string tmp = temp_dir();
  std::error_code ec;
  if (auto pkg = get_supported_package_type()) {
    std::filesystem::remove(tmp + "/tamberline_setup." + *pkg, ec);
    std::filesystem::remove(tmp + "/tamberline." + *pkg, ec);
  }
  std::filesystem::remove(tmp + "/tamberline_update.sh", ec);
}

subprocess::Environment LinuxPlatform::get_clean_environment() {
  auto env = subprocess::current_environment();
  env.erase("LD_LIBRARY_PATH");
  env.erase("LD_PRELOAD");
  std::string kept;
  if (auto it = env.find("PATH"); it != env.end()) {
    std::istringstream parts(it->second);
    std::string entry;
    while (std::getline(parts, entry, ':')) {
      if (entry.empty()) continue;
      if (!runtime_dir_.empty() && (entry == runtime_dir_ || entry.starts_with(runtime_dir_ + "/"))) continue;
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
  }
  env["PATH"] = kept.empty() ? DEFAULT_PATH : kept;
  return env;
}

std::vector<UserSession> LinuxPlatform::get_user_sessions(bool) {
  // Session discovery through loginctl arrives with the session work.
  return {};
}

std::string LinuxPlatform::get_current_session_id() {
  if (const char* id = ::getenv("XDG_SESSION_ID"); id && *id) return id;
  const char* user = ::getenv("USER");
  std::string u = user ? user : "unknown";
  if (const char* display = ::getenv("DISPLAY")) {
    std::string d(display);
    const auto colon = d.find(':');
    std::string n = "0";
    if (colon != std::string::npos) n = d.substr(colon + 1, d.find('.', colon) - colon - 1);
    return u + "_display_" + n;
  }
  return u + "_console";
}

json LinuxPlatform::get_current_session_info() {
  const char* user = ::getenv("USER");
  const char* display = ::getenv("DISPLAY");
  const bool remote = ::getenv("SSH_CLIENT") || ::getenv("SSH_TTY");
  std::string name = user ? user : "unknown";
  json info = json::object();
  info["session_id"] = get_current_session_id();
  info["user_id"] = std::to_string(::getuid());
  info["username"] = name;
  info["session_name"] = name + (remote ? " (SSH)" : display ? std::string(" (Display: ") + display + ")" : " (Console)");
  info["is_active"] = true;
  info["is_console"] = !display || remote;
  info["is_remote"] = remote;
  info["is_disconnected"] = false;
  info["display"] = display ? json(display) : json(nullptr);
  return info;
}

}  // namespace tamber::platforms::linux_

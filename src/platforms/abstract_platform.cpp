#include "platforms/abstract_platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platforms/linux/linux_platform.hpp"

namespace tamber::platforms {

json UserSession::to_dict() const {
  json j = json::object();
  j["session_id"] = session_id;
  j["user_id"] = user_id;
  j["username"] = username;
  j["session_name"] = session_name;
  j["is_active"] = is_active;
  j["is_console"] = is_console;
  j["is_remote"] = is_remote;
  j["is_disconnected"] = is_disconnected;
  j["display"] = display ? json(*display) : json(nullptr);
  j["pid"] = pid ? json(*pid) : json(nullptr);
  j["type"] = type;
  j["state"] = state;
  return j;
}

std::string temp_directory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  std::string text = ec ? std::string("/tmp") : dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {
// The directory at path, made private to this account (mode 0700) when missing; nullopt when
// what is there is not a directory of this account's.
std::optional<std::string> private_directory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create " + dir + ": " + std::strerror(errno));
  // Check what is really there through a descriptor opened without following links.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ELOOP && errno != ENOTDIR) throw std::runtime_error("Cannot open " + dir + ": " + std::strerror(errno));
  if (fd < 0) return std::nullopt;
  struct stat st{};
  const bool fine = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (fine && (st.st_mode & 077) != 0) ::fchmod(fd, 0700);  // ours, just too open: tighten it
  ::close(fd);
  return fine ? std::optional(dir) : std::nullopt;
}
}  // namespace

std::string update_directory_path() {
  if (const char* state = ::getenv("STATE_DIRECTORY"); state && *state)
    return std::string(state, std::strcspn(state, ":")) + "/updates";  // the first of several
  return temp_directory() + "/" + UPDATE_DIRECTORY_NAME;
}

std::string update_directory() {
  const std::string dir = update_directory_path();
  if (auto fine = private_directory(dir)) return *fine;
  if (const char* state = ::getenv("STATE_DIRECTORY"); state && *state)
    throw std::runtime_error(dir + " is not a directory private to the agent");
  std::string fresh = dir + "-XXXXXX";
  if (!::mkdtemp(fresh.data())) throw std::runtime_error("Cannot create " + fresh + ": " + std::strerror(errno));
  return fresh;
}

std::string get_hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    throw std::runtime_error(std::string("Unable to retrieve hostname: ") + std::strerror(errno));
  return name;
}

std::string normalize_architecture(std::string machine) {
  std::transform(machine.begin(), machine.end(), machine.begin(), [](unsigned char c) { return std::tolower(c); });
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine;
}

std::string get_operating_system_architecture() {
  struct utsname u{};
  ::uname(&u);
  return normalize_architecture(u.machine);
}

std::string get_platform_type() {
  struct utsname u{};
  ::uname(&u);
  return u.sysname;
}

subprocess::Completed AbstractPlatform::run_subprocess_clean(const std::vector<std::string>& command,
                                                             subprocess::Options options) {
  if (!options.env) options.env = get_clean_environment();
  return subprocess::run(command, options);
}

awaitable<subprocess::Completed> AbstractPlatform::run_subprocess_clean_async(std::vector<std::string> command,
                                                                              subprocess::Options options,
                                                                              subprocess::AsyncOptions how) {
  // Not a coroutine itself: the arguments move straight on (GCC 12: by-value parameters, see
  // support/async.hpp).
  if (!options.env) options.env = get_clean_environment();
  return subprocess::async_run(std::move(command), std::move(options), how);
}

bool env_flag(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return false;
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

LoggingOptions logging_options(const LoggingOptions& command_line) {
  LoggingOptions o = command_line;
  o.debug = o.debug || env_flag("DEBUG");
  o.timestamps = o.timestamps || env_flag("TIMESTAMPS");
  if (const char* f = ::getenv("TIMESTAMP_FORMAT")) o.time_format = f;
  return o;
}

const std::vector<std::string>& session_variables() {
  static const std::vector<std::string> names = {
      "DISPLAY",         "XAUTHORITY",     "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
      "GDMSESSION",      "XDG_SESSION_ID", "DESKTOP_SESSION", "SESSION_MANAGER",  "XDG_BACKEND",
      // The session's bus, where the tray finds the desktop's notification area.
      "DBUS_SESSION_BUS_ADDRESS"};
  return names;
}

const std::vector<std::string>& noisy_channels() {
  // Our own channels for the facilities the agent's debug output would drown in.
  static const std::vector<std::string> channels = {
      "support.websocket",      "metrics.metric_store",     "services.webrtc.ice",
      "services.webrtc.turn",   "services.webrtc.rtp",      "services.webrtc.sctp",
      "services.input_service", "platforms.win32.capture",  "platforms.win32.com",
      "support.image",
  };
  return channels;
}

namespace {
std::mutex platform_mutex;
std::unique_ptr<AbstractPlatform> platform_instance;
}  // namespace

AbstractPlatform* get_platform() {
  std::lock_guard lock(platform_mutex);
  if (!platform_instance) {
    std::string kind = get_platform_type();
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kind == "linux") platform_instance = std::make_unique<linux_::LinuxPlatform>();
  }
  return platform_instance.get();
}

}  // namespace tamber::platforms

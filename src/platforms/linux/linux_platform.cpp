#include "platforms/linux/linux_platform.hpp"
#include "platforms/linux/sni_tray.hpp"
#include "platforms/script_runner.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <variant>

#include "platforms/posix/unix_secure_ipc.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/sysroot.hpp"
#include "support/utf8.hpp"

namespace tamber::platforms::linux_ {
namespace {

using text::trim;
using text::lower;
using text::upper;
using text::split_blanks;
using text::lines_of;

spdlog::logger& logger() { return log::channel("platforms.linux.linux_platform"); }



std::string env_or(const char* name, const char* fallback) {
  const char* v = ::getenv(name);
  return v ? v : fallback;
}

bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (haystack.find(n) != std::string::npos) return true;
  return false;
}

constexpr auto LOGINCTL_LIMIT = std::chrono::seconds(5);

void write_private_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, mode) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(err));
}

// Under systemd a child stays in the service's control group even in a new session, and the
// package's own restart of the service would kill the installer half way. systemd-run moves
// it into a transient unit of its own; elsewhere a new session is enough.
void start_detached(const std::vector<std::string>& argv, const subprocess::Environment& env) {
  subprocess::Options options;
  options.env = env;
  std::error_code ec;
  if (::getenv("INVOCATION_ID") && std::filesystem::is_directory("/run/systemd/system", ec) &&
      subprocess::which("systemd-run", &env)) {
    std::vector<std::string> wrapped = {"systemd-run", "--quiet", "--collect", "--unit",
                                        "tamberline-agent-update-" + std::to_string(::time(nullptr)), "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    options.capture = true;
    options.timeout = std::chrono::seconds(30);
    try {
      const auto done = subprocess::run(wrapped, options);
      if (done.exit_code == 0) return;
      logger().warn("systemd-run could not start the installer ({}); starting it directly", trim(done.err));
    } catch (const std::exception& e) {
      logger().warn("systemd-run could not start the installer ({}); starting it directly", e.what());
    }
  }
  subprocess::spawn_detached(argv, options);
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


std::string update_script(const std::string& kind, const std::string& package, const std::string& log_file) {
  const std::string file = "\"" + package + "\"";
  std::string s = "#!/bin/bash\n"
                  "exec >>\"" + log_file + "\" 2>&1\n"
                  // The package and this script are this update's alone: gone once it ends.
                  "trap 'rm -f " + file + " \"$0\"' EXIT\n"
                  "echo \"Starting update installation at $(date)\"\n"
                  "echo \"Installing package: " + package + "\"\n"
                  "unset LD_LIBRARY_PATH LD_PRELOAD\n"
                  "export PATH=" + std::string(DEFAULT_PATH) + "\n";
  if (kind == "deb") {
    s += "echo \"Configuring interrupted packages...\"\n"
         "dpkg --configure -a\n"
         "echo \"Installing new package...\"\n"
         "if dpkg -i " + file + "; then\n"
         "  echo \"Package installed successfully\"\n"
         "else\n"
         "  echo \"Initial install failed, fixing dependencies...\"\n"
         "  apt-get install -f -y\n"
         "  echo \"Retrying package installation...\"\n"
         "  if dpkg -i " + file + "; then\n"
         "    echo \"Package installed successfully on retry\"\n"
         "  else\n"
         "    echo \"Package installation failed after retry\"\n"
         "    exit 1\n"
         "  fi\n"
         "fi\n";
  } else {
    s += "echo \"Installing RPM package...\"\n"
         "if rpm -Uvh " + file + "; then\n"
         "  echo \"Package installed successfully\"\n"
         "else\n"
         "  echo \"Initial upgrade failed, trying with --replacepkgs --oldpackage...\"\n"
         "  if rpm -Uvh --replacepkgs --oldpackage " + file + "; then\n"
         "    echo \"Package installed successfully with --replacepkgs\"\n"
         "  else\n"
         "    echo \"RPM install failed, trying package manager...\"\n"
         "    if command -v yum >/dev/null 2>&1; then\n"
         "      echo \"Using yum for dependency resolution...\"\n"
         "      yum reinstall -y " + file + " || yum install -y " + file + "\n"
         "    elif command -v dnf >/dev/null 2>&1; then\n"
         "      echo \"Using dnf for dependency resolution...\"\n"
         "      dnf reinstall -y " + file + " || dnf install -y " + file + "\n"
         "    elif command -v zypper >/dev/null 2>&1; then\n"
         "      echo \"Using zypper for dependency resolution...\"\n"
         "      zypper install -y --force " + file + "\n"
         "    else\n"
         "      echo \"No package manager found, forcing rpm install...\"\n"
         "      rpm -Uvh --force --replacepkgs --oldpackage " + file + "\n"
         "    fi\n"
         "    if [ $? -eq 0 ]; then\n"
         "      echo \"Package installed successfully with package manager\"\n"
         "    else\n"
         "      echo \"Package installation failed after trying package manager\"\n"
         "      exit 1\n"
         "    fi\n"
         "  fi\n"
         "fi\n";
  }
  s += "echo \"Update installation completed at $(date)\"\n";
  return s;
}

void LinuxPlatform::setup_logging(LogMode mode, const LoggingOptions& command_line) {
  const auto opts = logging_options(command_line);
  log::Settings settings;
  settings.level = opts.debug ? spdlog::level::debug : spdlog::level::info;
  settings.timestamps = opts.timestamps;
  settings.time_format = opts.time_format;
  settings.quiet_channels = noisy_channels();
  if (mode == LogMode::service) launch_debug_ = command_line.debug;
  if (mode == LogMode::user_agent) {
    // Until the user agent has registered its lines wait here; then they go to its log file
    // (open_user_agent_log), which nothing in the user's home can make block or redirect.
    settings.timestamps = true;
    early_lines_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    settings.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    settings.sinks.push_back(early_lines_);
    user_agent_log_settings_ = settings;
  }
  log::set_up(settings);
}

namespace {

// Log lines appended to a descriptor of our own opening.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  ~DescriptorSink() override { ::close(fd_); }
  void write_text(std::string_view text) {
    while (!text.empty()) {
      const auto n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_text(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  int fd_;
};

// The session id as a file name: letters, digits, '-', '_' and '.', at most 64 of them.
std::string log_name_of(const std::string& session_id) {
  std::string name;
  for (const char c : session_id.substr(0, 64))
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "session";
  return "tamberline_useragent_" + name + ".log";
}

}  // namespace

void LinuxPlatform::open_user_agent_log(const std::string& session_id) {
  if (!early_lines_) return;
  const auto name = log_name_of(session_id);
  // Never through a link, never waiting on a FIFO, only a regular file of this user's with no
  // other name, readable by this user alone.
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  struct stat st {};
  std::string refusal;
  if (fd < 0) refusal = std::strerror(errno);
  else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refusal = "not a regular file";
  else if (st.st_uid != ::geteuid() || st.st_nlink != 1) refusal = "not this user's own file";
  if (!refusal.empty()) {
    if (fd >= 0) ::close(fd);
    log::channel("platforms.linux.linux_platform").error("Cannot open the user agent log file {}: {}", name, refusal);
    return;
  }
  ::fchmod(fd, 0600);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto file = std::make_shared<DescriptorSink>(fd);
  for (const auto& line : early_lines_->last_formatted()) file->write_text(line);
  auto settings = user_agent_log_settings_;
  std::erase(settings.sinks, spdlog::sink_ptr(early_lines_));
  settings.sinks.push_back(std::move(file));
  early_lines_.reset();
  log::set_up(settings);
}

void LinuxPlatform::install_update(const std::string& file_path) {
  std::string kind;
  if (file_path.ends_with(".deb")) kind = "deb";
  else if (file_path.ends_with(".rpm")) kind = "rpm";
  else return;
  const auto env = get_clean_environment();
  try {
    // The path goes into the script between double quotes (and those inside single ones): it
    // must not be able to end them.
    if (file_path.find_first_of("\"$`\\\n'") != std::string::npos)
      throw std::runtime_error("unsafe characters in the package path " + file_path);
    const std::string dir = std::filesystem::path(file_path).parent_path().string();
    std::string script = std::filesystem::path(file_path).filename().string();
    if (script.starts_with("tamberline_setup")) script.replace(0, 16, "tamberline_update");
    script = dir + "/" + script.substr(0, script.rfind('.')) + ".sh";
    write_private_file(script, update_script(kind, file_path, dir + "/tamberline_update.log"), 0755);
    start_detached({"/bin/bash", script}, env);
  } catch (const std::exception& e) {
    logger().warn("Failed to create install script, falling back to simple {}: {}", kind == "deb" ? "dpkg" : "rpm",
                     e.what());
    if (kind == "deb") start_detached({"dpkg", "-i", file_path}, env);
    else start_detached({"rpm", "-Uvh", file_path}, env);
  }
}

void LinuxPlatform::cleanup() {
  const std::string tmp = temp_directory();
  std::vector<std::string> doomed = {tmp + "/tamberline_update.sh"};
  if (auto pkg = get_supported_package_type()) {
    doomed.push_back(tmp + "/tamberline_setup." + *pkg);
    doomed.push_back(tmp + "/tamberline." + *pkg);
  }
  // The same names inside the private update directory, where this agent puts them; the
  // directory itself and the installer's log stay.
  const std::string dir = tmp + "/" + UPDATE_DIRECTORY_NAME;
  for (const char* name : {"/tamberline_update.sh", "/tamberline_setup.deb", "/tamberline_setup.rpm"})
    doomed.push_back(dir + name);
  for (const auto& path : doomed) ::unlink(path.c_str());
  // Each update's package and script remove themselves when its installer ends; what is left
  // belongs to an installer that died. One that has not been touched for a day is not running.
  try {
    const std::string staging = update_directory_path();  // looked at, never made, at start
    const auto day_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(staging, missing)) {
      const std::string name = entry.path().filename().string();
      std::error_code ec;
      if ((name.starts_with("tamberline_setup-") || name.starts_with("tamberline_update-")) &&
          entry.is_regular_file(ec) && entry.last_write_time(ec) < day_ago)
        std::filesystem::remove(entry.path(), ec);
    }
  } catch (const std::exception&) {
  }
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

bool LinuxPlatform::is_headless() {
  const std::string version = lower(sysroot::read_file("/proc/version").value_or(""));
  if (contains_any(version, {"microsoft", "wsl"})) {
    logger().debug("WSL environment detected");
    return true;
  }
  if (contains_any(sysroot::read_file("/proc/1/cgroup").value_or(""), {"docker", "containerd"})) {
    logger().debug("Container environment detected");
    return true;
  }
  if (::getenv("SSH_TTY") && !::getenv("DISPLAY")) {
    logger().debug("SSH session without X forwarding detected");
    return true;
  }
  std::error_code ec;
  if (std::filesystem::exists(sysroot::path("/.dockerenv"), ec)) {
    logger().debug("Docker container detected via .dockerenv");
    return true;
  }
  return false;
}

namespace {

// `complete` is cleared when the session could not be read (a listing without it is partial).
std::optional<UserSession> describe_session(LinuxPlatform& platform, const std::vector<std::string>& fields,
                                            bool include_non_gui, std::optional<bool>& headless, bool& complete) {
  const std::string& id = fields[0];
  subprocess::Options options;
  options.timeout = LOGINCTL_LIMIT;
  std::map<std::string, std::string> props;
  try {
    const auto shown = platform.run_subprocess_clean({"loginctl", "show-session", id}, options);
    if (shown.exit_code != 0) {
      // Gone since the list was made, or loginctl could not do its work: either way this
      // listing does not know.
      logger().warn("Failed to get info for session {}: loginctl exited with {}", id, shown.exit_code);
      complete = false;
      return std::nullopt;
    }
    for (const auto& line : lines_of(shown.out)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
  } catch (const subprocess::TimeoutExpired&) {
    logger().warn("Timeout getting info for session {}", id);
    complete = false;
    return std::nullopt;
  } catch (const std::exception& e) {
    logger().warn("Failed to get info for session {}: {}", id, e.what());
    complete = false;
    return std::nullopt;
  }
  const std::string type = props.count("Type") ? props["Type"] : "unknown";
  const std::string state = props.count("State") ? props["State"] : "unknown";
  if (state != "active") return std::nullopt;
  const bool graphical = type == "x11" || type == "wayland";
  if (!include_non_gui) {
    if (!graphical) {
      logger().debug("Skipping non-graphical session {}: type={}", id, type);
      return std::nullopt;
    }
    if (!headless) headless = platform.is_headless();
    if (*headless) {
      logger().debug("Skipping session {} in headless environment", id);
      return std::nullopt;
    }
  }
  UserSession s;
  s.session_id = id;
  s.user_id = fields[1];
  s.username = fields[2];
  s.session_name = "Session " + id + " (" + (graphical ? upper(type) : type) + ")";
  s.is_active = true;
  s.is_console = fields[3] == "seat0";
  s.is_remote = type == "tty" || type == "ssh";
  if (auto it = props.find("Display"); it != props.end()) s.display = it->second;
  return s;
}

// Without logind: users who own a display server or desktop process.
std::vector<UserSession> sessions_from_process_list(LinuxPlatform& platform) {
  subprocess::Options options;
  options.timeout = LOGINCTL_LIMIT;
  const auto ps = platform.run_subprocess_clean({"ps", "aux"}, options);
  std::vector<UserSession> found;
  std::set<std::string> seen;
  for (const auto& line : lines_of(ps.out)) {
    if (!contains_any(lower(line), {"xorg", "x11", "gdm", "lightdm", "sddm", "wayland"})) continue;
    const auto fields = split_blanks(line);
    if (fields.empty()) continue;
    const std::string& user = fields[0];
    if (!seen.insert(user).second || user == "root" || user == "gdm" || user == "lightdm") continue;
    const auto account = subprocess::lookup_account(user);
    if (!account) continue;
    // Only an X server of root's or of this user's counts as theirs; none is no display.
    std::optional<std::string> display;
    for (const char* n : {":0", ":1", ":10"})
      if (x_display_of(n, account->credentials.uid)) {
        display = n;
        break;
      }
    UserSession s;
    s.session_id = user + "_graphical";
    s.session_name = user + " (Graphical)";
    s.user_id = std::to_string(account->credentials.uid);
    s.username = user;
    s.is_console = true;
    s.is_remote = false;
    s.display = display;
    found.push_back(std::move(s));
  }
  return found;
}

}  // namespace

std::vector<UserSession> LinuxPlatform::get_user_sessions(bool include_non_gui) {
  std::vector<UserSession> sessions;
  list_sessions(include_non_gui, sessions);
  return sessions;
}

std::optional<std::vector<UserSession>> LinuxPlatform::read_user_sessions(bool include_non_gui) {
  std::vector<UserSession> sessions;
  if (!list_sessions(include_non_gui, sessions)) return std::nullopt;
  return sessions;
}

bool LinuxPlatform::list_sessions(bool include_non_gui, std::vector<UserSession>& sessions) {
  bool complete = true;
  try {
    subprocess::Options options;
    options.timeout = LOGINCTL_LIMIT;
    const auto listed = run_subprocess_clean({"loginctl", "list-sessions", "--no-legend"}, options);
    if (listed.exit_code != 0) {
      sessions = sessions_from_process_list(*this);
      return true;
    }
    std::optional<bool> headless;
    for (const auto& line : lines_of(listed.out)) {
      const auto fields = split_blanks(line);
      if (fields.size() < 4) continue;
      if (auto s = describe_session(*this, fields, include_non_gui, headless, complete)) sessions.push_back(std::move(*s));
    }
  } catch (const subprocess::TimeoutExpired&) {
    logger().warn("Timeout while getting user sessions");
    complete = false;
  } catch (const std::exception& e) {
    logger().error("Failed to enumerate Linux graphical sessions: {}", e.what());
    complete = false;
  }
  return complete;
}

std::shared_ptr<ipc::SecureIPCServer> LinuxPlatform::create_secure_ipc_server(asio::any_io_executor executor,
                                                                              std::string agent_id) {
  ipc::UnixServerOptions options;
  options.platform_name = "Linux";
  return ipc::make_unix_server(std::move(executor), std::move(agent_id), std::move(options));
}

std::shared_ptr<ipc::SecureIPCClient> LinuxPlatform::create_secure_ipc_client(asio::any_io_executor executor,
                                                                              std::string agent_id) {
  return ipc::make_unix_client(std::move(executor), std::move(agent_id), "Linux");
}

std::string LinuxPlatform::get_current_session_id() {
  if (const char* id = ::getenv("XDG_SESSION_ID"); id && *id) {
    logger().debug("Got XDG_SESSION_ID: {}", id);
    return id;
  }
  try {
    subprocess::Options options;
    options.timeout = LOGINCTL_LIMIT;
    const auto done = run_subprocess_clean({"loginctl", "show-session", "--property=Id", "--value"}, options);
    const std::string id = trim(done.out);
    if (done.exit_code == 0 && !id.empty()) {
      logger().debug("Got loginctl session ID: {}", id);
      return id;
    }
  } catch (const std::exception& e) {
    logger().debug("Could not get loginctl session ID: {}", e.what());
  }
  const std::string u = env_or("USER", "unknown");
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
  const std::string name = env_or("USER", "unknown");
  json info = json::object();
  try {
    const char* display = ::getenv("DISPLAY");
    const bool remote = ::getenv("SSH_CLIENT") || ::getenv("SSH_TTY");
    const auto account = subprocess::lookup_account(name);
    info["session_id"] = get_current_session_id();
    info["user_id"] = std::to_string(account ? account->credentials.uid : ::getuid());
    info["username"] = name;
    info["session_name"] =
        name + (remote ? " (SSH)" : display ? std::string(" (Display: ") + display + ")" : " (Console)");
    info["is_active"] = true;
    info["is_console"] = !display || remote;
    info["is_remote"] = remote;
    info["is_disconnected"] = false;
    info["display"] = display ? json(display) : json(nullptr);
  } catch (const std::exception& e) {
    logger().error("Failed to get Linux session info: {}", e.what());
    info = json::object();
    info["session_id"] = name + "_console";
    info["user_id"] = std::to_string(::getuid());
    info["username"] = name;
    info["session_name"] = name + " (Console)";
    info["is_active"] = true;
    info["is_console"] = true;
    info["is_remote"] = false;
    info["is_disconnected"] = false;
    info["display"] = nullptr;
  }
  return info;
}

// What a login of that user would start with, and nothing of the service's own environment.
subprocess::Environment account_environment(const subprocess::Account& account, const json& session_info) {
  subprocess::Environment env;
  env["HOME"] = account.home;
  env["USER"] = account.name;
  env["LOGNAME"] = account.name;
  env["SHELL"] = account.shell.empty() ? "/bin/sh" : account.shell;
  env["PATH"] = DEFAULT_PATH;
  for (const char* keep : {"LANG", "LC_ALL", "TZ"})
    if (const char* v = ::getenv(keep)) env[keep] = v;
  env["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(account.credentials.uid);
  if (session_info.is_object() && session_info.contains("display") && session_info["display"].is_string() &&
      !session_info["display"].get<std::string>().empty())
    env["DISPLAY"] = session_info["display"].get<std::string>();
  return env;
}

namespace {

std::string text_field(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How a script for the session's user runs, or why it may not: it never runs with more rights
// than that user has. As root the account is switched in the child; without root the agent
// can act only for its own user.
std::variant<scripts::ScriptRun, std::string> script_run_for(LinuxPlatform& platform, const json& session_info) {
  scripts::ScriptRun run;
  const std::string user = text_field(session_info, "username");
  const std::string uid_text = text_field(session_info, "user_id");
  if (::geteuid() != 0) {
    if (!uid_text.empty() && uid_text != "unknown" && uid_text != std::to_string(::geteuid()))
      return "The agent runs as uid " + std::to_string(::geteuid()) + " and cannot run a script as user " +
             (user.empty() ? uid_text : user);
    logger().debug("Running as non-root user, executing directly");
    run.env = platform.get_clean_environment();
    return run;
  }
  const auto account = user.empty() || user == "unknown" ? std::nullopt : subprocess::lookup_account(user);
  if (!account) return "User " + (user.empty() ? std::string("unknown") : user) + " not found";
  if (!uid_text.empty() && uid_text != "unknown" && uid_text != std::to_string(account->credentials.uid))
    return "User " + user + " is not uid " + uid_text;
  logger().debug("Switching to user {} for the script", user);
  run.env = account_environment(*account, session_info);
  run.as_user = account->credentials;
  std::error_code ec;
  run.cwd = std::filesystem::is_directory(account->home, ec) ? account->home : std::string("/");
  return run;
}

}  // namespace

awaitable<json> LinuxPlatform::run_script_as_user_elevated(std::string script, std::string shell_type,
                                                           json session_info) {
  const auto started = std::chrono::steady_clock::now();
  if (shell_type != "bash" && shell_type != "sh")
    co_return scripts::script_result("", "Only bash/sh is supported for script execution on Linux", 1, 0.0);
  auto prepared = script_run_for(*this, session_info);
  if (const auto* refusal = std::get_if<std::string>(&prepared)) {
    logger().error("Refused to run a script for a user session: {}", *refusal);
    co_return scripts::script_result("", *refusal, 1, 0.0);
  }
  auto run = std::get<scripts::ScriptRun>(std::move(prepared));
  run.script = std::move(script);
  run.started = started;
  try {
    auto running = scripts::run_script(std::move(run));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    logger().error("Failed to run elevated script on Linux: {}", e.what());
    co_return scripts::script_result("", e.what(), 1, scripts::seconds_since(started));
  }
}

std::unique_ptr<tray::Tray> LinuxPlatform::create_tray(const json& session_data, const std::string& server_url,
                                                     const std::string& agent_id) {
  try {
    return tray::make_linux_tray(session_data, server_url, agent_id);
  } catch (const std::exception& e) {
    logger().error("Failed to create Linux tray: {}", e.what());
    return nullptr;
  }
}

}  // namespace tamber::platforms::linux_

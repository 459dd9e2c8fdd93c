// Starting a user agent in a graphical session: the service's own executable, as the session's
// user (groups, gid, uid set in the child, no helper program), in the user's home, with a
// login-like environment and the session's display variables, and its configuration secret on
// descriptor 3.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platforms/linux/linux_platform.hpp"
#include "platforms/linux/procfs.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/sysroot.hpp"
#include "support/text.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tamber::platforms::linux_ {
namespace {

spdlog::logger& logger() { return log::channel("platforms.linux.linux_platform"); }

// Held through a pidfd taken while the child could not yet have been reaped, so the number
// can never name someone else's process.
class LinuxAgentProcess final : public AgentProcess {
 public:
  LinuxAgentProcess(subprocess::ProcessId pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~LinuxAgentProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  subprocess::ProcessId pid() const override { return pid_; }

  bool running() override {
    if (exited_) return false;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == 0)
      return true;
    exited_ = true;  // reaped now (or not ours to wait for: counted as gone)
    return false;
  }
  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

  awaitable<bool> wait_for(std::chrono::milliseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (running() && std::chrono::steady_clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(50));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return !running();
  }

 private:
  void signal(int sig) {
    if (!exited_) ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  }
  subprocess::ProcessId pid_;
  int pidfd_;
  std::atomic<bool> exited_{false};  // read by session listings on worker threads
};

// Names that mark a process of the graphical session, likeliest first.
const std::vector<std::string>& session_process_marks() {
  static const std::vector<std::string> marks = {
      "xwayland", "wayland", "compositor", "desktop", "session", "portal", "gnome", "kde", "xfce", "cinnamon", "mate", "lxde",
      "hyprland", "sway", "weston", "mutter", "kitty", "alacritty", "firefox", "chrome", "code", "shell", "bash", "zsh"};
  return marks;
}

std::map<std::string, std::string> read_environ(int pid) {
  std::map<std::string, std::string> vars;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return vars;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    const std::string_view entry(all.data() + at, end - at);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    at = end + 1;
  }
  return vars;
}

std::string own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the agent's own executable: " + ec.message());
  return path.string();
}

}  // namespace

bool x_display_of(const std::string& display, subprocess::UserId uid) {
  // Local displays only (":N", ":N.S", "unix:N"): their socket tells who serves them.
  std::string_view rest = display;
  if (rest.starts_with("unix:")) rest.remove_prefix(4);
  if (!rest.starts_with(":")) return false;
  rest.remove_prefix(1);
  const auto dot = rest.find('.');
  const auto number = rest.substr(0, dot);
  if (number.empty() || number.size() > 6 || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  struct stat st {};
  const auto socket = sysroot::path("/tmp/.X11-unix/X" + std::string(number));
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return st.st_uid == 0 || st.st_uid == uid;
}

bool wayland_socket_of(const std::string& name, subprocess::UserId uid) {
  if (name.empty() || name.size() > 64 || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  const std::string runtime = sysroot::path("/run/user/" + std::to_string(uid));
  struct stat dir {}, socket {};
  if (::lstat(runtime.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != uid) return false;
  const std::string path = runtime + "/" + name;
  return ::lstat(path.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode) && socket.st_uid == uid;
}

subprocess::Environment discover_session_environment(subprocess::UserId uid) {
  subprocess::Environment found;
  try {
    std::vector<std::pair<std::size_t, int>> candidates;  // (rank of the mark, pid)
    for (const auto& process : procfs::list_processes()) {
      if (process.uid != uid) continue;
      std::string text = text::lower(process.name);
      for (const auto& arg : process.cmdline) text += " " + text::lower(arg);
      const auto& marks = session_process_marks();
      for (std::size_t rank = 0; rank < marks.size(); ++rank) {
        if (text.find(marks[rank]) != std::string::npos) {
          candidates.emplace_back(rank, process.pid);
          break;
        }
      }
    }
    std::stable_sort(candidates.begin(), candidates.end());
    std::size_t looked = 0;
    for (const auto& [rank, pid] : candidates) {
      if (looked++ == 10) break;
      const auto vars = read_environ(pid);
      std::vector<std::string> names;
      for (const auto& name : session_variables()) {
        auto it = vars.find(name);
        if (it == vars.end() || found.count(name)) continue;
        found[name] = it->second;
        names.push_back(name);
      }
      if (!names.empty()) logger().debug("Discovered session env from PID {}: {}", pid, fmt::join(names, ", "));
      if ((found.count("DISPLAY") || found.count("WAYLAND_DISPLAY")) && found.size() >= 3) {
        logger().debug("Found sufficient environment variables from {} processes", looked);
        break;
      }
    }
  } catch (const std::exception& e) {
    logger().warn("Failed to discover user session environment: {}", e.what());
  }
  return found;
}

std::unique_ptr<AgentProcess> LinuxPlatform::launch_user_agent(const UserSession& session,
                                                               const std::string& connection_info,
                                                               const std::string& config_secret) {
  try {
    const auto account = subprocess::lookup_account(session.username);
    if (!account || std::to_string(account->credentials.uid) != session.user_id) {
      logger().error("User {} not found", session.username);
      return nullptr;
    }
    std::vector<std::string> argv = {own_executable(), "--user-agent", "--ipc-connection-encoded",
                                     base64::encode(connection_info), "--config-uuid-fd",
                                     std::to_string(CONFIG_SECRET_FD), "--session-id", session.session_id};
    if (launch_debug_) argv.push_back("--debug");

    json info = session.to_dict();
    auto env = account_environment(*account, info);
    for (const char* keep : {"DEBUG", "TIMESTAMPS", "TIMESTAMP_FORMAT", "CONFIG_DIR"})
      if (const char* v = ::getenv(keep)) env[keep] = v;
    const auto discovered = discover_session_environment(account->credentials.uid);
    for (const auto& [name, value] : discovered) env[name] = value;
    // The display is the session's, never a guess: an X server that another user runs would
    // receive the operator's keystrokes and clipboard. Without one the user agent has no input
    // or clipboard, and says so.
    if (session.display && !session.display->empty()) env["DISPLAY"] = *session.display;
    if (env.count("DISPLAY") && !x_display_of(env["DISPLAY"], account->credentials.uid)) {
      logger().warn("Display {} of session {} is not served by root or {}: the user agent gets no display",
                    env["DISPLAY"], session.session_id, session.username);
      env.erase("DISPLAY");
    }
    // Set only when the compositor's socket is there, the user's own: an X11 session must not be
    // sent down the Wayland path.
    const std::string wayland = discovered.count("WAYLAND_DISPLAY") ? discovered.at("WAYLAND_DISPLAY") : "wayland-0";
    if (wayland_socket_of(wayland, account->credentials.uid)) env["WAYLAND_DISPLAY"] = wayland;
    else env.erase("WAYLAND_DISPLAY");
    // Without the session's own word for its bus, the user's bus socket where systemd puts it.
    if (!env.count("DBUS_SESSION_BUS_ADDRESS")) {
      const std::string runtime = "/run/user/" + std::to_string(account->credentials.uid);
      struct stat bus {};
      if (::lstat(sysroot::path(runtime + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode) && bus.st_uid == account->credentials.uid)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
    }
    if (env.count("XDG_SESSION_ID"))
      logger().debug("[ROOT_DEBUG] Setting XDG_SESSION_ID={} in user agent environment", env["XDG_SESSION_ID"]);
    std::vector<std::string> shown;
    for (const auto& [name, value] : env)
      if (name.starts_with("XDG_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS")
        shown.push_back(name + "=" + value);
    logger().debug("[ROOT_DEBUG] Session environment for user agent: {}", fmt::join(shown, ", "));

    subprocess::Options options;
    options.env = std::move(env);
    options.fd3_input = config_secret;
    options.capture = false;
    options.new_session = true;
    std::error_code ec;
    options.cwd = std::filesystem::is_directory(account->home, ec) ? account->home : std::string("/");
    if (::geteuid() == 0) {
      logger().info("Launching user agent for graphical session {}", session.username);
      options.as_user = account->credentials;
    } else {
      logger().warn("Not running as root, launching in current user context for session {}", session.session_id);
    }
    const auto started = subprocess::start(argv, options);
    // Taken before anyone could reap the child: the pidfd names this process for good.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
    if (pidfd < 0) {
      const int error = errno;
      ::kill(started.pid, SIGKILL);
      ::waitpid(started.pid, nullptr, 0);
      throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    logger().info("Launched user agent for session {} (PID: {})", session.session_id, started.pid);
    return std::make_unique<LinuxAgentProcess>(started.pid, pidfd);
  } catch (const std::exception& e) {
    logger().error("Failed to launch user agent for session {}: {}", session.session_id, e.what());
    return nullptr;
  }
}

}  // namespace tamber::platforms::linux_

#include "platforms/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tamber::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

bool executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int wait_status_to_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> which(const std::string& program, const Environment* env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return executable(program) ? std::optional(program) : std::nullopt;
  std::string search;
  if (env) {
    auto it = env->find("PATH");
    if (it != env->end()) search = it->second;
  } else if (const char* p = ::getenv("PATH")) {
    search = p;
  }
  if (search.empty()) search = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    const auto colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

namespace {

// Standard streams of a child: a descriptor of ours, or -1 for /dev/null; `extra`, when set,
// becomes the child's descriptor 3.
struct Streams {
  int in = -1, out = -1, err = -1, extra = -1;
};

// A sealed in-memory file holding text, positioned at its start.
Fd memory_file(const std::string& text) {
  Fd fd(::memfd_create("tamberline-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write to memfd");
    done += static_cast<std::size_t>(n);
  }
  ::fcntl(fd.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  ::lseek(fd.fd, 0, SEEK_SET);
  return fd;
}

struct Prepared {
  std::string program;
  std::vector<std::string> env_entries;
  std::vector<char*> args;
  std::vector<char*> envp;
};

Prepared prepare(const std::vector<std::string>& argv, const Environment& env) {
  if (argv.empty()) throw ProgramNotFound("empty command");
  const auto program = which(argv[0], &env);
  if (!program) throw ProgramNotFound("No such file or directory: '" + argv[0] + "'");
  Prepared p;
  p.program = *program;
  for (const auto& a : argv) p.args.push_back(const_cast<char*>(a.c_str()));
  p.args.push_back(nullptr);
  for (const auto& [k, v] : env) p.env_entries.push_back(k + "=" + v);
  for (auto& e : p.env_entries) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

[[noreturn]] void fail_spawn(int rc, const std::string& name) {
  if (rc == ENOENT || rc == EACCES || rc == ENOEXEC)
    throw ProgramNotFound(std::string(std::strerror(rc)) + ": '" + name + "'");
  throw std::system_error(rc, std::generic_category(), "spawn " + name);
}

pid_t spawn_as_self(const Prepared& p, const std::string& name, const Options& options, Streams s) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (s.in >= 0) posix_spawn_file_actions_adddup2(&actions, s.in, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (s.out >= 0) posix_spawn_file_actions_adddup2(&actions, s.out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (s.err >= 0) posix_spawn_file_actions_adddup2(&actions, s.err, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // (glibc clears close-on-exec when a descriptor is duplicated onto itself)
  if (s.extra >= 0) posix_spawn_file_actions_adddup2(&actions, s.extra, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, s.extra >= 0 ? 4 : 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.program.c_str(), &actions, &attr, p.args.data(), p.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail_spawn(rc, name);
  return pid;
}

// posix_spawn cannot change the account, so this path forks. Between fork and exec the child
// only makes system calls (this process has threads: no allocation, no locks there); the
// groups were looked up before the fork.
pid_t spawn_as_user(const Prepared& p, const std::string& name, const Options& options, Streams s) {
  const Credentials& who = *options.as_user;
  Fd report_r, report_w;
  make_pipe(report_r, report_w);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    auto die = [&](int code) {
      const int e = code;
      (void)!::write(report_w.fd, &e, sizeof e);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(sig, SIG_DFL);
    if (options.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) die(errno);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) die(errno);
    if (::dup2(s.in >= 0 ? s.in : null_fd, 0) < 0 || ::dup2(s.out >= 0 ? s.out : null_fd, 1) < 0 ||
        ::dup2(s.err >= 0 ? s.err : null_fd, 2) < 0)
      die(errno);
    if (s.extra >= 0 && (s.extra == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(s.extra, 3)) < 0) die(errno);
    // Everything above closes at exec; the report pipe stays usable until then.
    const unsigned first_closed = s.extra >= 0 ? 4u : 3u;
    if (::syscall(SYS_close_range, first_closed, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
      for (int fd = static_cast<int>(first_closed); fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::setgroups(who.groups.size(), who.groups.data()) != 0) die(errno);
    if (::setresgid(who.gid, who.gid, who.gid) != 0) die(errno);
    if (::setresuid(who.uid, who.uid, who.uid) != 0) die(errno);
    if (cwd && ::chdir(cwd) != 0) die(errno);
    ::execve(p.program.c_str(), p.args.data(), p.envp.data());
    die(errno);
  }
  report_w.reset();
  int code = 0;
  ssize_t got;
  do got = ::read(report_r.fd, &code, sizeof code);
  while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    fail_spawn(code, name);
  }
  return pid;
}

pid_t spawn(const Prepared& p, const std::string& name, const Options& options, Streams s) {
  return options.as_user ? spawn_as_user(p, name, options, s) : spawn_as_self(p, name, options, s);
}

}  // namespace

std::optional<Account> lookup_account(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  Account a;
  a.name = pw.pw_name;
  a.home = pw.pw_dir ? pw.pw_dir : "/";
  a.shell = pw.pw_shell ? pw.pw_shell : "";
  a.credentials.uid = pw.pw_uid;
  a.credentials.gid = pw.pw_gid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(a.name.c_str(), pw.pw_gid, groups.data(), &n) < 0) groups.resize(static_cast<std::size_t>(n));
  groups.resize(static_cast<std::size_t>(n));
  a.credentials.groups = std::move(groups);
  return a;
}

int spawn_detached(const std::vector<std::string>& argv, const Options& options) {
  Options detached = options;
  detached.new_session = true;
  const Prepared p = prepare(argv, options.env ? *options.env : current_environment());
  const pid_t pid = spawn(p, argv[0], detached, Streams{});
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

Started start(const std::vector<std::string>& argv, const Options& options) {
  const Prepared p = prepare(argv, options.env ? *options.env : current_environment());
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.input) make_pipe(in_r, in_w);
  if (options.capture) {
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
  }
  Fd extra;
  if (options.fd3_input) extra = memory_file(*options.fd3_input);
  Started started;
  started.pid = spawn(p, argv[0], options, Streams{in_r.fd, out_w.fd, err_w.fd, extra.fd});
  started.in = std::exchange(in_w.fd, -1);
  started.out = std::exchange(out_r.fd, -1);
  started.err = std::exchange(err_r.fd, -1);
  return started;
}

Completed run(const std::vector<std::string>& argv, const Options& options) {
  Started started = start(argv, options);
  const pid_t pid = started.pid;
  Fd in_w(started.in), out_r(started.out), err_r(started.err);

  const auto deadline = options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  Completed result;
  std::size_t written = 0;
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  if (in_w.fd >= 0 && options.input->empty()) in_w.reset();

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  int status = 0;
  bool timed_out = false;

  auto remaining_ms = [&]() -> int {
    if (deadline == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  };

  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0 || !exited) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
    if (!exited && pidfd >= 0) { idx_pid = n; fds[n++] = {pidfd, POLLIN, 0}; }
    int wait_ms = remaining_ms();
    if (!exited && pidfd < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && remaining_ms() == 0) {
      timed_out = true;
      break;
    }
    char buf[65536];
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    if (ready > 0) {
      drain(idx_out, out_r, result.out);
      drain(idx_err, err_r, result.err);
      if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const auto& data = *options.input;
        const ssize_t put = ::write(in_w.fd, data.data() + written, data.size() - written);
        if (put > 0) written += static_cast<std::size_t>(put);
        if (put < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (written >= data.size()) in_w.reset();
      }
    }
    if (!exited && (pidfd < 0 || (idx_pid >= 0 && (fds[idx_pid].revents & POLLIN)))) {
      if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (timed_out && options.leave_running_on_timeout && !exited) {
    const int out_fd = std::exchange(out_r.fd, -1), err_fd = std::exchange(err_r.fd, -1);
    std::thread([pid, out_fd, err_fd] {
      char buf[65536];
      int fds[2] = {out_fd, err_fd};
      while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        nfds_t n = 0;
        for (int fd : fds)
          if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        if (::poll(p, n, -1) < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < n; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
          if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            for (int& fd : fds)
              if (fd == p[i].fd) {
                ::close(fd);
                fd = -1;
              }
        }
      }
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    throw TimeoutExpired("Command '" + argv[0] + "' timed out after " +
                             std::to_string(options.timeout.count() / 1000.0).substr(0, 6) +
                             " seconds; it goes on running in the background",
                         std::move(result.out), std::move(result.err));
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (!exited) ::waitpid(pid, &status, 0);
    throw TimeoutExpired("Command '" + argv[0] + "' timed out after " +
                             std::to_string(options.timeout.count() / 1000.0).substr(0, 6) + " seconds",
                         std::move(result.out), std::move(result.err));
  }
  if (!exited) ::waitpid(pid, &status, 0);
  result.exit_code = wait_status_to_code(status);
  return result;
}

}  // namespace tamber::subprocess

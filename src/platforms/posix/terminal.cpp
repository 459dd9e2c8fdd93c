// A shell on a pseudo-terminal: the master end stays with the agent, the shell gets the slave
// as its controlling terminal in a session of its own.
#include "platforms/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "support/log.hpp"

namespace tamber::platforms {

using namespace std::chrono_literals;

namespace {

spdlog::logger& logger() { return log::channel("platforms.posix.terminal"); }

constexpr auto START_SETTLE = 300ms;
constexpr int READ_POLL_MS = 5;
constexpr std::size_t READ_SIZE = 65536;

std::string errno_text(int e) { return std::generic_category().message(e); }

// The way a terminal program puts a line in raw mode, then echo on again so that typed keys
// show without a line editor having to echo them.
void set_raw_with_echo(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

void echo_on(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  t.c_lflag |= ECHO;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class PtyTerminal final : public Terminal {
 public:
  explicit PtyTerminal(std::function<void(std::string_view)> on_output) : on_output_(std::move(on_output)) {}
  ~PtyTerminal() override { terminate(); }

  void start(const TerminalSpec& spec);
  bool write_now(std::string& data) override;
  bool write_all(const std::string& data, std::chrono::milliseconds limit) override;
  bool resize(int cols, int rows) override;
  bool shell_exited() override;
  void terminate() override;

 private:
  void read_loop();
  bool reap_locked(bool wait_for_it);
  // True once the shell has been collected; the lock is held only for each look, so that
  // input on the event loop never waits for a terminate in progress.
  bool wait_for_exit(std::chrono::milliseconds limit);
  // Sends a signal unless the shell has been collected (its pid may be someone else's then).
  void signal_shell(int sig);

  std::function<void(std::string_view)> on_output_;
  std::mutex terminate_mutex_;
  std::shared_mutex master_mutex_;  // shared: users of master_; exclusive: closing it
  int master_ = -1;
  std::mutex child_mutex_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::atomic<bool> running_{false};
  std::thread reader_;
};

void PtyTerminal::start(const TerminalSpec& spec) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "unlockpt");
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) throw std::system_error(errno, std::generic_category(), "ptsname");
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) throw std::system_error(errno, std::generic_category(), "open pty");

  winsize size{static_cast<unsigned short>(spec.rows), static_cast<unsigned short>(spec.cols), 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) throw std::system_error(errno, std::generic_category(), "TIOCSWINSZ");
  try {
    set_raw_with_echo(master.get());
    set_raw_with_echo(slave.get());
    echo_on(master.get());
    echo_on(slave.get());
  } catch (const std::exception& e) {
    logger().debug("Could not set terminal attributes: {}", e.what());
  }

  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : spec.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string& home = spec.cwd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd report_r(report[0]), report_w(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    auto die = [&](int code) {
      (void)!::write(report_w.get(), &code, sizeof code);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_DFL);
    // Its own session with the pty as controlling terminal: job control, resize signals and
    // /dev/tty work, and closing the master hangs the whole session up.
    if (::setsid() < 0) die(errno);
    if (::ioctl(slave.get(), TIOCSCTTY, 0) != 0) die(errno);
    if (::dup2(slave.get(), 0) < 0 || ::dup2(slave.get(), 1) < 0 || ::dup2(slave.get(), 2) < 0) die(errno);
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::chdir(home.c_str()) != 0) die(errno);
    ::execve(args[0], args.data(), envp.data());
    die(errno);
  }
  report_w.reset();
  slave.reset();
  int code = 0;
  ssize_t got;
  do got = ::read(report_r.get(), &code, sizeof code);
  while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot start " + argv.front() + ": " + errno_text(code));
  }
  pid_ = pid;
  // Reads are driven by poll and writes must never stall the event loop.
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  master_ = master.release();

  // The shell prints its first prompt before the caller is answered.
  std::this_thread::sleep_for(START_SETTLE);
  running_ = true;
  reader_ = std::thread([this] { read_loop(); });
}

void PtyTerminal::read_loop() {
  std::vector<char> buffer(READ_SIZE);
  while (running_) {
    pollfd p{master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, READ_POLL_MS);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO once the shell and everything it started have let go of the pty
    on_output_(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The shell is gone or going: collect it so that no zombie waits for the server to terminate.
  for (int i = 0; i < 100 && running_; ++i) {
    {
      std::lock_guard lock(child_mutex_);
      if (reap_locked(false)) return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Collects the shell's exit status. Once reaped its pid may belong to someone else, so no
// signal is ever sent after that.
bool PtyTerminal::reap_locked(bool wait_for_it) {
  if (reaped_ || pid_ < 0) return true;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, wait_for_it ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

bool PtyTerminal::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(child_mutex_);
      if (reap_locked(false)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void PtyTerminal::signal_shell(int sig) {
  std::lock_guard lock(child_mutex_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

bool PtyTerminal::shell_exited() {
  std::lock_guard lock(child_mutex_);
  return reap_locked(false);
}

bool PtyTerminal::write_now(std::string& data) {
  std::shared_lock lock(master_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || master_ < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      return false;
    }
  }
  data.erase(0, done);
  return true;
}

bool PtyTerminal::write_all(const std::string& data, std::chrono::milliseconds limit) {
  std::shared_lock lock(master_mutex_);
  if (master_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < data.size()) {
    if (!running_ || std::chrono::steady_clock::now() > deadline) return false;
    const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

bool PtyTerminal::resize(int cols, int rows) {
  std::shared_lock lock(master_mutex_);
  if (master_ < 0) return false;
  winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
  return ::ioctl(master_, TIOCSWINSZ, &size) == 0;
}

void PtyTerminal::terminate() {
  std::lock_guard once(terminate_mutex_);
  running_ = false;
  if (reader_.joinable()) reader_.join();  // its poll wakes within 5 ms
  {
    std::unique_lock lock(master_mutex_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Closing the master hung the session up; most shells are already on their way out.
  if (pid_ < 0 || wait_for_exit(50ms)) return;
  signal_shell(SIGTERM);
  if (wait_for_exit(3000ms)) return;
  signal_shell(SIGKILL);
  wait_for_exit(2000ms);
}

}  // namespace

std::unique_ptr<Terminal> start_terminal(TerminalSpec spec, std::function<void(std::string_view)> on_output) {
  auto terminal = std::make_unique<PtyTerminal>(std::move(on_output));
  terminal->start(spec);
  return terminal;
}

OwnAccount own_account() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  OwnAccount a;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    a.name = pw.pw_name ? pw.pw_name : "";
    a.home = pw.pw_dir ? pw.pw_dir : "";
  }
  return a;
}

}  // namespace tamber::platforms

#include "platforms/process_async.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>

namespace tamber::subprocess {
namespace {

using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

// The children being awaited now (loop thread only): what end_children stops.
std::set<pid_t>& awaited() {
  static std::set<pid_t> pids;
  return pids;
}

// One child and what is known of it. The coroutines that read its pipes, feed its input and
// wait for its exit each hold it, so it outlives an answer given before they are done.
struct Child {
  explicit Child(asio::any_io_executor ex) : wake(ex) {}
  pid_t pid = -1;
  std::optional<Descriptor> in, out, err, exit;
  std::string input;
  std::size_t cap = 0;
  Completed result;
  bool answered = false;  // once true, output is read and dropped
  int open_streams = 0;
  bool exited = false;
  int status = 0;
  asio::steady_timer wake;  // cancelled whenever something above changed

  void changed() { wake.cancel(); }
  void keep(std::string& sink, std::size_t& dropped, const char* data, std::size_t n) {
    if (answered) return;
    const std::size_t room = cap == 0 ? n : (sink.size() < cap ? std::min(n, cap - sink.size()) : 0);
    sink.append(data, room);
    dropped += n - room;
  }
};

awaitable<void> read_stream(std::shared_ptr<Child> c, bool is_out) {
  Descriptor& d = is_out ? *c->out : *c->err;
  std::string& sink = is_out ? c->result.out : c->result.err;
  std::size_t& dropped = is_out ? c->result.out_dropped : c->result.err_dropped;
  auto buffer = std::make_unique<char[]>(65536);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await d.async_read_some(asio::buffer(buffer.get(), 65536), asio::redirect_error(asio::use_awaitable, ec));
    c->keep(sink, dropped, buffer.get(), n);
    if (ec) break;
  }
  d.close();
  --c->open_streams;
  c->changed();
}

awaitable<void> write_input(std::shared_ptr<Child> c) {
  boost::system::error_code ec;  // a child that exits without reading it all is no failure
  co_await asio::async_write(*c->in, asio::buffer(c->input), asio::redirect_error(asio::use_awaitable, ec));
  c->in->close();
}

bool reap(Child& c) {
  int status = 0;
  pid_t got;
  do got = ::waitpid(c.pid, &status, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got != c.pid) return false;
  c.exited = true;
  c.status = status;
  awaited().erase(c.pid);
  c.changed();
  return true;
}

// Waits for the exit on the pidfd; where the kernel has none, looks every 20 ms.
awaitable<void> wait_exit(std::shared_ptr<Child> c) {
  while (!reap(*c)) {
    boost::system::error_code ec;
    if (c->exit) {
      co_await c->exit->async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && ec != asio::error::operation_aborted) co_return;
    } else {
      asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (c->exit) c->exit->close();
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::string seconds_text(std::chrono::milliseconds t) { return std::to_string(t.count() / 1000.0).substr(0, 6); }

awaitable<Completed> run_child(std::shared_ptr<Child> c, std::string name, Options options, AsyncOptions how) {
  auto ex = co_await asio::this_coro::executor;
  if (c->out) asio::co_spawn(ex, read_stream(c, true), asio::detached);
  if (c->err) asio::co_spawn(ex, read_stream(c, false), asio::detached);
  if (c->in) asio::co_spawn(ex, write_input(c), asio::detached);
  asio::co_spawn(ex, wait_exit(c), asio::detached);

  const auto deadline = options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  std::optional<Clock::time_point> drained_by;  // with answer_at_exit: when the drain after the exit ends
  bool timed_out = false;
  for (;;) {
    if (c->exited && c->open_streams == 0) break;
    if (c->exited && how.answer_at_exit && !drained_by) drained_by = Clock::now() + DRAIN;
    if (drained_by && Clock::now() >= *drained_by) break;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    c->wake.expires_at(std::min(deadline, drained_by.value_or(Clock::time_point::max())));
    boost::system::error_code ec;
    co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Completed result = std::move(c->result);
  c->answered = true;  // whatever comes later is read and dropped
  if (timed_out && options.leave_running_on_timeout && !c->exited) {
    awaited().erase(c->pid);  // left to finish: not ours to stop any more
    throw TimeoutExpired("Command '" + name + "' timed out after " + seconds_text(options.timeout) +
                             " seconds; it goes on running in the background",
                         std::move(result.out), std::move(result.err));
  }
  if (timed_out) {
    ::kill(-c->pid, SIGKILL);
    ::kill(c->pid, SIGKILL);
    while (!c->exited) {
      c->wake.expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    throw TimeoutExpired("Command '" + name + "' timed out after " + seconds_text(options.timeout) + " seconds",
                         std::move(result.out), std::move(result.err));
  }
  result.exit_code = exit_code(c->status);
  co_return result;
}

}  // namespace

awaitable<void> end_children(std::chrono::milliseconds grace) {
  if (awaited().empty()) co_return;
  for (pid_t pid : awaited()) ::kill(-pid, SIGTERM);
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (auto end = Clock::now() + grace; !awaited().empty() && Clock::now() < end;) {
    wait.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (pid_t pid : awaited()) ::kill(-pid, SIGKILL);
}

awaitable<Completed> async_run(std::vector<std::string> argv, Options options, AsyncOptions how) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Child>(ex);
  const Started started = start(argv, options);
  c->pid = started.pid;
  awaited().insert(started.pid);
  c->cap = how.max_output;
  if (started.in >= 0) {
    c->in.emplace(ex, started.in);
    c->in->non_blocking(true);
    c->input = options.input.value_or("");
  }
  if (started.out >= 0) c->out.emplace(ex, started.out), ++c->open_streams;
  if (started.err >= 0) c->err.emplace(ex, started.err), ++c->open_streams;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
  if (pidfd >= 0) c->exit.emplace(ex, pidfd);
  co_return co_await run_child(std::move(c), argv[0], std::move(options), how);
}

}  // namespace tamber::subprocess

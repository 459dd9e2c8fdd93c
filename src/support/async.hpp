#pragma once
// Small pieces of the event-loop model: the worker pool for blocking calls, and an event that
// coroutines can await (the shutdown signal, stop requests).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

// Coroutines and GCC 12 (Debian 12's compiler). Four faults of its coroutine frames shape
// code all over the project; each place that works around one says "GCC 12" and points here:
// - A by-value coroutine parameter that owns memory and is built from a braced list or a
//   temporary can be destroyed twice. Functions that only pass such values on are written as
//   plain functions returning the awaitable (run_blocking below), moving the values into the
//   function object that co_spawn keeps.
// - Literal arrays (a json built from nested braces, an initializer list) kept in a coroutine
//   frame are mishandled. They are built in plain functions that the coroutine calls.
// - Temporaries that own memory inside an awaited expression, string literals included, can be
//   freed early. Awaited calls get named values built before the co_await, and an awaitable is
//   named first and then awaited (`auto sending = f(...); co_await std::move(sending);`).
// - A lambda inside a coroutine that captures one of the coroutine's by-value parameters by copy
//   can copy it as raw bytes (its strings then point into the frame, and are freed twice). Such
//   lambdas are built in plain functions that take the values as their own parameters.
// Apart from the compiler: a coroutine keeps the references it is given until it ends, so it is
// never handed a temporary by reference.

namespace tamber {

namespace asio = boost::asio;
template <typename T = void>
using awaitable = asio::awaitable<T>;

// Short blocking calls (file system calls, /proc reads, hashing, a worker's share of a reply).
asio::thread_pool& blocking_pool();
// Long blocking work (package managers, discovery, downloads, network calls with long limits):
// a bounded pool of its own, so that however many long jobs run, a file call or a new terminal
// never waits behind them. (Child processes are awaited on the loop and need neither.)
asio::thread_pool& long_pool();
inline constexpr unsigned LONG_POOL_THREADS = 8;
void stop_blocking_pool();

// Both pools make their threads as jobs need them (support/async.cpp). Whatever hands a job to
// one says so first (a strand on a pool too, for each job it posts), and the job says when it has
// ended: a job handed in unannounced would wait for a thread that announced jobs made.
void pool_job_added(asio::thread_pool& pool);
void pool_job_ended(asio::thread_pool& pool);
// The threads the pool has made so far.
unsigned pool_threads(asio::thread_pool& pool);

// Ends a pool job when it goes out of scope, however the job ends.
struct PoolJobEnd {
  asio::thread_pool& pool;
  ~PoolJobEnd() { pool_job_ended(pool); }
};

// Runs fn on the worker pool and resumes the calling coroutine on its own executor with the
// result (or the exception), so the event loop keeps serving pings meanwhile.
// Not a coroutine itself: fn moves straight into the function object that co_spawn keeps
// (GCC 12, see the top of this file).
template <typename F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  pool_job_added(blocking_pool());
  return asio::co_spawn(
      blocking_pool(),
      [fn = std::move(fn)]() mutable -> awaitable<R> {
        PoolJobEnd end{blocking_pool()};
        co_return fn();
      },
      asio::use_awaitable);
}

// The same on the pool for long work.
template <typename F>
auto run_long(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  pool_job_added(long_pool());
  return asio::co_spawn(
      long_pool(),
      [fn = std::move(fn)]() mutable -> awaitable<R> {
        PoolJobEnd end{long_pool()};
        co_return fn();
      },
      asio::use_awaitable);
}

// A job on the worker pool that its caller may stop waiting for. The caller's side (its timer,
// its event loop) may be gone when the job ends, so the job touches it only under `lock` and
// only while the awaiting frame is still there.
template <typename R>
struct CancellableJob {
  std::mutex lock;
  bool done = false;                         // under lock
  asio::steady_timer* waiter = nullptr;      // under lock: the awaiting frame's timer
  bool abandoned = false;                    // under lock: the awaiting frame has ended
  std::atomic<bool> cancel{false};
  std::optional<R> result;                   // written before done
  std::exception_ptr error;
};

template <typename R>
awaitable<R> await_job(std::shared_ptr<CancellableJob<R>> job) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer finished(executor, asio::steady_timer::time_point::max());
  // However this frame ends (result, cancellation, or destroyed with its loop), the job is told
  // to stop and no longer looks for it.
  struct Leave {
    CancellableJob<R>& job;
    ~Leave() {
      std::lock_guard guard(job.lock);
      job.waiter = nullptr;
      job.abandoned = true;
      job.cancel = true;
    }
  } leave{*job};
  bool done = false;
  {
    std::lock_guard guard(job->lock);
    done = job->done;
    if (!done) job->waiter = &finished;
  }
  if (!done) {
    boost::system::error_code ec;
    co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard guard(job->lock);
    done = job->done;
  }
  if (!done) throw boost::system::system_error(asio::error::operation_aborted);  // the caller was cancelled
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->result);
}

// Runs fn(cancel flag) on a pool (the short-call pool unless told) like run_blocking. When the awaiting coroutine is
// cancelled it resumes at once with operation_aborted and raises the flag; fn runs on until it
// next looks at the flag, and what it returns then is dropped. ex is the caller's executor.
template <typename F>
auto run_blocking_cancellable(asio::any_io_executor ex, F fn, asio::thread_pool& pool = blocking_pool())
    -> awaitable<std::invoke_result_t<F, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<F, const std::atomic<bool>&>;
  auto job = std::make_shared<CancellableJob<R>>();
  pool_job_added(pool);
  asio::post(pool, [job, ex, &pool, fn = std::move(fn)]() mutable {
    PoolJobEnd end{pool};
    try {
      job->result.emplace(fn(job->cancel));
    } catch (...) {
      job->error = std::current_exception();
    }
    std::lock_guard guard(job->lock);
    job->done = true;
    if (job->abandoned) return;  // nobody waits, and the caller's loop may be gone
    asio::post(ex, [job] {
      std::lock_guard guard(job->lock);
      if (job->waiter) job->waiter->cancel();
    });
  });
  return await_job(std::move(job));
}

class AsyncEvent;
// Sleeps for d; ends early (answering false) when the event is set.
awaitable<bool> sleep_unless(AsyncEvent& event, std::chrono::steady_clock::duration d);

// A one-way flag that coroutines on one event loop can wait for.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  void set();
  bool is_set() const { return set_; }
  awaitable<void> wait();
  // True when the event was set before the time ran out.
  awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  friend awaitable<bool> sleep_unless(AsyncEvent& event, std::chrono::steady_clock::duration d);
  asio::steady_timer timer_;
  std::vector<asio::steady_timer*> sleepers_;  // those in sleep_unless, woken by set()
  bool set_ = false;
};

}  // namespace tamber

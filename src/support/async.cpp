#include "support/async.hpp"

#include <boost/asio/redirect_error.hpp>

#include <memory>
#include <mutex>
#include <thread>

namespace tamber {

namespace {

// The pools start with no thread and add one when a job comes while every thread they have is
// busy, up to their limit: an agent that never needed n threads at once does not keep n. (Made
// all at once, the short-call pool's 2 per core were there from the first call of start-up, the
// registration, and stayed: 27 threads at rest on 12 cores.) A thread, once made, stays.
struct Elastic {
  asio::thread_pool pool{0};
  unsigned limit;
  std::atomic<unsigned> threads{0};
  std::atomic<unsigned> busy{0};  // jobs handed in and not yet ended
  explicit Elastic(unsigned n) : limit(n) {}
};

std::once_flag pool_once;
std::atomic<Elastic*> short_calls{nullptr};
std::once_flag long_once;
std::atomic<Elastic*> long_work{nullptr};

// Its counts, for one of the two pools (another pool made all its threads when it was made).
Elastic* elastic(asio::thread_pool& pool) {
  for (Elastic* e : {short_calls.load(), long_work.load()})
    if (e && &e->pool == &pool) return e;
  return nullptr;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  std::call_once(pool_once, [] {
    // lives for the process; workers may still be busy at exit
    short_calls = new Elastic(std::max(4u, std::thread::hardware_concurrency() * 2));
  });
  return short_calls.load()->pool;
}

asio::thread_pool& long_pool() {
  std::call_once(long_once, [] { long_work = new Elastic(LONG_POOL_THREADS); });  // lives for the process, as above
  return long_work.load()->pool;
}

void pool_job_added(asio::thread_pool& pool) {
  Elastic* e = elastic(pool);
  if (!e) return;
  const unsigned busy = ++e->busy;
  unsigned threads = e->threads.load();
  while (busy > threads && threads < e->limit) {
    if (e->threads.compare_exchange_weak(threads, threads + 1)) {
      std::thread([&pool] { pool.attach(); }).detach();  // runs the pool's jobs until it stops
      break;
    }
  }
}

void pool_job_ended(asio::thread_pool& pool) {
  if (Elastic* e = elastic(pool)) --e->busy;
}

unsigned pool_threads(asio::thread_pool& pool) {
  const Elastic* e = elastic(pool);
  return e ? e->threads.load() : 0;
}

void stop_blocking_pool() {
  if (auto* p = short_calls.load()) p->pool.stop();
  if (auto* p = long_work.load()) p->pool.stop();
}

void AsyncEvent::set() {
  if (set_) return;
  set_ = true;
  timer_.cancel();
  for (auto* sleeper : sleepers_) sleeper->cancel();
}

awaitable<void> AsyncEvent::wait() {
  while (!set_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (set_) break;
    // Woken without the event: only a cancellation of this wait does that.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

awaitable<bool> AsyncEvent::wait_for(std::chrono::steady_clock::duration limit) {
  co_return !(co_await sleep_unless(*this, limit));
}

// One timer that the event cancels, rather than the timer raced against wait(): the race ends
// the losing wait by throwing, and the link and the metric sampler sleep here at rest, so each
// of their wake-ups paid for an exception (its message and the unwinding tables' pages).
awaitable<bool> sleep_unless(AsyncEvent& event, std::chrono::steady_clock::duration d) {
  if (event.is_set()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  struct Sleeper {  // also leaves the list when the frame is destroyed unresumed
    AsyncEvent& event;
    asio::steady_timer* timer;
    ~Sleeper() { std::erase(event.sleepers_, timer); }
  } sleeper{event, &timer};
  event.sleepers_.push_back(&timer);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (event.is_set()) co_return false;
  if (ec) throw boost::system::system_error(ec);  // cancelled from outside, as wait() is
  co_return true;
}

}  // namespace tamber

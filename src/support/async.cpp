#include "support/async.hpp"

#include <boost/asio/redirect_error.hpp>

#include <memory>
#include <mutex>
#include <thread>

namespace tamber {

namespace {
std::once_flag pool_once;
asio::thread_pool* pool = nullptr;
}  // namespace

asio::thread_pool& blocking_pool() {
  std::call_once(pool_once, [] {
    const unsigned n = std::max(4u, std::thread::hardware_concurrency() * 2);
    pool = new asio::thread_pool(n);  // lives for the process; workers may still be busy at exit
  });
  return *pool;
}

namespace {
std::once_flag long_once;
std::atomic<asio::thread_pool*> long_work{nullptr};
}  // namespace

asio::thread_pool& long_pool() {
  std::call_once(long_once, [] { long_work = new asio::thread_pool(LONG_POOL_THREADS); });  // lives for the process, as above
  return *long_work;
}

void stop_blocking_pool() {
  if (pool) pool->stop();
  if (auto* p = long_work.load()) p->stop();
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

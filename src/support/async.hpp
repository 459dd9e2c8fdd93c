#pragma once
// Small pieces of the event-loop model: the worker pool for blocking calls, and an event that
// coroutines can await (the shutdown signal, stop requests).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <type_traits>

namespace tamber {

namespace asio = boost::asio;
template <typename T = void>
using awaitable = asio::awaitable<T>;

asio::thread_pool& blocking_pool();
void stop_blocking_pool();

// Runs fn on the worker pool and resumes the calling coroutine on its own executor with the
// result (or the exception), so the event loop keeps serving pings meanwhile.
// Not a coroutine itself: fn moves straight into the function object that co_spawn keeps
// (GCC 12 frees by-value coroutine parameters that own memory twice).
template <typename F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); }, asio::use_awaitable);
}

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
  asio::steady_timer timer_;
  bool set_ = false;
};

// Sleeps for d; ends early (answering false) when the event is set.
awaitable<bool> sleep_unless(AsyncEvent& event, std::chrono::steady_clock::duration d);

}  // namespace tamber

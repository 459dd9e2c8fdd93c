#pragma once
// A lock for coroutines of one event loop (no threads involved): serialises writes on a
// WebSocket. A waiter whose coroutine is cancelled leaves the queue without the lock.
#include <boost/asio/redirect_error.hpp>

#include <deque>
#include <memory>

#include "support/async.hpp"

namespace tamber {

class AsyncMutex {
 public:
  awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // Takes the lock only when it is free at this moment.
  bool try_lock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds the lock for a scope; the unlock is plain (no awaiting), so it is safe in a destructor.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(m) {}
  ~AsyncLockGuard() { m_.unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex& m_;
};

}  // namespace tamber

#include "platforms/memory.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tamber::memory {
namespace {

using clock = std::chrono::steady_clock;

std::atomic<clock::rep> last_large{0};
std::atomic<bool> kept{false};

// Wakes the release loop out of its idle wait; set while the loop runs.
std::mutex waker_mutex;
std::function<void()> waker;

}  // namespace

void keep_large_buffers() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void note_large(std::size_t bytes) {
  if (bytes < LARGE) return;
  last_large = clock::now().time_since_epoch().count();
  if (!kept.exchange(true)) {
    std::lock_guard lock(waker_mutex);
    if (waker) waker();
  }
}

bool keeping() { return kept; }

bool release_if_quiet(std::chrono::milliseconds quiet) {
  if (!kept || clock::now() - clock::time_point(clock::duration(last_large.load())) < quiet) return false;
  kept = false;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  return true;
}

awaitable<void> release_when_quiet(std::chrono::milliseconds quiet) {
  const auto executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard lock(waker_mutex);
    waker = [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(executor, [weak] {
        if (const auto t = weak.lock()) t->cancel();
      });
    };
  }
  // The loop's end destroys this frame: no later large work may post to a loop that is gone.
  struct Unhook {
    ~Unhook() {
      std::lock_guard lock(waker_mutex);
      waker = nullptr;
    }
  } unhook;
  for (;;) {
    // With nothing kept there is nothing to check: an idle agent sleeps here until large work
    // wakes it, instead of waking every `quiet` to find nothing.
    if (kept)
      timer->expires_after(quiet);
    else
      timer->expires_at(clock::time_point::max());
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) release_if_quiet(quiet);  // else woken by large work: wait `quiet` from now
  }
}

}  // namespace tamber::memory

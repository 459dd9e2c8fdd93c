#include "platforms/memory.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tamber::memory {
namespace {

using clock = std::chrono::steady_clock;

std::atomic<clock::rep> last_large{0};
std::atomic<bool> kept{false};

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
  kept = true;
}

bool release_if_quiet(std::chrono::milliseconds quiet) {
  if (!kept || clock::now() - clock::time_point(clock::duration(last_large.load())) < quiet) return false;
  kept = false;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  return true;
}

awaitable<void> release_when_quiet(std::chrono::milliseconds quiet) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(quiet);
    co_await timer.async_wait(asio::use_awaitable);
    release_if_quiet(quiet);
  }
}

}  // namespace tamber::memory

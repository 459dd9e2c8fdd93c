#include "platforms/memory.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

std::size_t release_code_pages() {
  // Read with the C library's own calls, which the agent runs at rest anyway: the stream classes'
  // code would be paged back in by the very reading that lets it go.
  // The list is read while the mappings are let go, so a range could only be stale if another
  // thread unmapped a file meanwhile; the service maps no files itself and unloads no library.
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return 0;
  struct Mapping {
    std::uintptr_t start = 0, end = 0;
    bool candidate = false;  // file-backed and not writable
    bool modified = false;   // any page of its own (copied on write: anonymous, or swapped out)
    std::size_t resident = 0;
  };
  std::size_t released = 0;
  Mapping current;
  const auto finish = [&] {
    // Only mappings whose every page is still the file's: dropping them loses nothing, and a
    // page used again is mapped again from the page cache. A page of our own (a relocated
    // pointer) would come back as the file's bytes, so any such page keeps the whole mapping.
    if (current.candidate && !current.modified && current.resident &&
        ::madvise(reinterpret_cast<void*>(current.start), current.end - current.start, MADV_DONTNEED) == 0)
      released += current.resident;
    current = Mapping{};
  };
  char line[512];
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) >= 3 && path_at > 0) {
      finish();
      const char* path = line + path_at;
      current.start = start;
      current.end = end;
      // Devices are left alone: their mappings are not pages of a file.
      current.candidate = perms[1] != 'w' && path[0] == '/' && std::strncmp(path, "/dev/", 5) != 0;
      continue;
    }
    std::size_t kib = 0;
    char field[32];
    if (std::sscanf(line, "%31[^:]: %zu kB", field, &kib) != 2) continue;
    if (!std::strcmp(field, "Rss"))
      current.resident = kib * 1024;
    else if (kib && (!std::strcmp(field, "Anonymous") || !std::strcmp(field, "Swap")))
      current.modified = true;  // (dirty pages that are not anonymous are the page cache's, not ours)
  }
  finish();
  std::fclose(smaps);
  return released;
}

bool release_if_quiet(std::chrono::milliseconds quiet) {
  if (!kept || clock::now() - clock::time_point(clock::duration(last_large.load())) < quiet) return false;
  kept = false;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  release_code_pages();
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
  last_large = clock::now().time_since_epoch().count();
  kept = true;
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

#include "platforms/memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/harness.hpp"

namespace memory = tamber::memory;
using namespace std::chrono_literals;

namespace {

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Page faults taken while a buffer of `size` is allocated, written and freed.
long faults_for_buffer(std::size_t size) {
  const long before = minor_faults();
  auto buffer = std::make_unique<char[]>(size);
  std::memset(buffer.get(), 1, size);
  asm volatile("" : : "r"(buffer.get()) : "memory");  // the writes are not optimised away
  buffer.reset();
  return minor_faults() - before;
}

}  // namespace

// The C library's own allocator only: a sanitizer brings its own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Memory, LargeBuffersAreReusedUntilQuietThenGivenBack) {
  constexpr std::size_t size = 8u << 20;  // 2,048 pages
  memory::keep_large_buffers();
  faults_for_buffer(size);
  EXPECT_LT(faults_for_buffer(size), 200) << "a freed large buffer is reused without new pages";

  memory::note_large(size);
  EXPECT_FALSE(memory::release_if_quiet(1h)) << "not while large work is recent";
  EXPECT_LT(faults_for_buffer(size), 200);
  EXPECT_TRUE(memory::release_if_quiet(0ms));
  EXPECT_FALSE(memory::release_if_quiet(0ms)) << "nothing kept since";
  EXPECT_GT(faults_for_buffer(size), 1500) << "the kept pages went back to the system";
  memory::note_large(memory::LARGE - 1);
  EXPECT_FALSE(memory::release_if_quiet(0ms)) << "small work keeps nothing worth giving back";
}
#endif

// An idle agent's release loop has no timer to wake for; large work wakes it, and what was kept
// is given back once that work has been quiet.
TEST(Memory, TheReleaseLoopWakesForLargeWorkOnly) {
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, memory::release_when_quiet(20ms), boost::asio::detached);
  std::thread runner([&] { loop.run(); });
  memory::note_large(memory::LARGE);
  EXPECT_TRUE(tamber::testing::eventually([] { return !memory::keeping(); }, 10s));
  memory::note_large(memory::LARGE);  // and again: the loop went back to sleep, not away
  EXPECT_TRUE(tamber::testing::eventually([] { return !memory::keeping(); }, 10s));
  loop.stop();
  runner.join();
}

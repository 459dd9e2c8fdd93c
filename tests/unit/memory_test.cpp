#include "platforms/memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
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

namespace {

// Resident KiB of file mappings this process cannot write (code and read-only data).
long resident_file_pages_kib() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  long total = 0;
  bool counted = false;
  while (std::getline(smaps, line)) {
    char perms[8] = {};
    int path_at = 0;
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &a, &b, perms, &path_at) >= 3 && path_at > 0) {
      counted = perms[1] != 'w' && line[path_at] == '/';
      continue;
    }
    long kib = 0;
    if (counted && std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) total += kib;
  }
  return total;
}

struct Shape {
  virtual ~Shape() = default;
  virtual std::string name() const = 0;
};
struct Square : Shape {
  std::string name() const override { return "square"; }
};

}  // namespace

// Code and read-only pages go and come back from the file on use; the pages the loader relocated
// (vtables, tables of pointers) are this process's own and stay: were they dropped, the next
// virtual call or thrown exception would jump through the file's unrelocated bytes.
TEST(Memory, CodePagesGoAndComeBackIntact) {
  const long before = resident_file_pages_kib();
  const std::size_t released = memory::release_code_pages();
  const long after = resident_file_pages_kib();
  // (An earlier test may have released already: what went since is the code run in between.)
  EXPECT_GT(released, 256u << 10);
  EXPECT_LT(after, before) << before << " KiB before, " << after << " KiB after";

  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  EXPECT_EQ(shape->name(), "square");
  EXPECT_THROW(throw std::runtime_error("unwinds through the tables"), std::runtime_error);
  EXPECT_EQ(std::to_string(42) + typeid(*shape).name(), "42" + std::string(typeid(Square).name()));
  memory::release_code_pages();  // and again, from the pages used since
  EXPECT_EQ(shape->name(), "square");
}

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

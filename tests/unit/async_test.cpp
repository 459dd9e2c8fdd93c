#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Outcome {
  bool finished = false;
  int value = 0;
  std::exception_ptr error;
};

// Awaits job(flag) on a loop, emitting a cancellation after cancel_after (never when zero).
template <typename Job>
Outcome await_on_loop(Job job, std::chrono::milliseconds cancel_after) {
  asio::io_context loop;
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(
      loop,
      [&]() -> tamber::awaitable<int> {
        auto pending = tamber::run_blocking_cancellable(loop.get_executor(), job);
        co_return co_await std::move(pending);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int v) {
        out.finished = true;
        out.error = e;
        out.value = v;
      }));
  asio::steady_timer timer(loop, cancel_after);
  if (cancel_after > 0ms) timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::all); });
  loop.run();
  return out;
}

}  // namespace

TEST(RunBlockingCancellable, ResultsErrorsAndCancellation) {
  auto value = await_on_loop([](const std::atomic<bool>&) { return 42; }, 0ms);
  ASSERT_TRUE(value.finished);
  EXPECT_FALSE(value.error);
  EXPECT_EQ(value.value, 42);

  auto failed = await_on_loop([](const std::atomic<bool>&) -> int { throw std::runtime_error("scan failed"); }, 0ms);
  ASSERT_TRUE(failed.error);
  EXPECT_THROW(std::rethrow_exception(failed.error), std::runtime_error);

  // A job that only stops when told: the wait ends with operation_aborted, the flag goes up,
  // and the job ends by itself afterwards.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = await_on_loop(
      [stopped](const std::atomic<bool>& cancel) {
        while (!cancel.load()) std::this_thread::sleep_for(1ms);
        *stopped = true;
        return 1;
      },
      100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(cancelled.error);
  try {
    std::rethrow_exception(cancelled.error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  for (int i = 0; i < 500 && !*stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*stopped);
}

// The sleep that the link and the metric sampler take at rest: it runs out, is cut short by the
// event (every sleeper and waiter at once), and ends with an error only when cancelled from outside.
TEST(SleepUnless, RunsOutOrEndsWithTheEvent) {
  asio::io_context loop;
  tamber::AsyncEvent event(loop.get_executor());
  std::vector<std::string> ended;
  const auto sleeper = [&](const char* name, std::chrono::milliseconds d) -> tamber::awaitable<void> {
    const bool ran_out = co_await tamber::sleep_unless(event, d);
    ended.push_back(std::string(name) + (ran_out ? " ran out" : " woken"));
  };
  const auto waiter = [&]() -> tamber::awaitable<void> {
    co_await event.wait();
    ended.push_back("waiter woken");
  };
  asio::co_spawn(loop, sleeper("short", 10ms), asio::detached);
  asio::co_spawn(loop, sleeper("long-1", 1h), asio::detached);
  asio::co_spawn(loop, sleeper("long-2", 1h), asio::detached);
  asio::co_spawn(loop, waiter(), asio::detached);
  asio::steady_timer set_after(loop, 100ms);
  set_after.async_wait([&](auto) { event.set(); });
  const auto start = std::chrono::steady_clock::now();
  loop.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the event ends the hour-long sleeps";
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"long-1 woken", "long-2 woken", "short ran out", "waiter woken"}));

  // Once set, a sleep ends at once.
  loop.restart();
  std::optional<bool> after;
  asio::co_spawn(loop, [&]() -> tamber::awaitable<void> { after = co_await tamber::sleep_unless(event, 1h); }, asio::detached);
  loop.run();
  EXPECT_EQ(after, false);
}

TEST(SleepUnless, CancelledFromOutside) {
  asio::io_context loop;
  tamber::AsyncEvent event(loop.get_executor());
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(loop, [&]() -> tamber::awaitable<bool> { co_return co_await tamber::sleep_unless(event, 1h); },
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                   finished = true;
                   error = e;
                 }));
  asio::steady_timer cancel_after(loop, 20ms);
  cancel_after.async_wait([&](auto) { signal.emit(asio::cancellation_type::all); });
  loop.run_for(10s);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(error) << "a cancelled sleep is not taken for one that ran out";
}

// The short-call pool makes a thread only when a job finds every thread it has busy: jobs that
// need each other at once all get one, and jobs one after another make none.
TEST(BlockingPool, MakesThreadsAsJobsNeedThem) {
  asio::io_context loop;
  constexpr int together = 4;  // the pool's least limit
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  const auto meet = [&] {  // true once all are running at the same time
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return started >= together; });
  };
  int met = 0;
  for (int i = 0; i < together; ++i)
    asio::co_spawn(loop, [&]() -> tamber::awaitable<void> { met += co_await tamber::run_blocking(meet); }, asio::detached);
  loop.run();
  EXPECT_EQ(met, together);
  const unsigned made = tamber::pool_threads(tamber::blocking_pool());
  EXPECT_GE(made, static_cast<unsigned>(together));

  loop.restart();
  asio::co_spawn(loop, [&]() -> tamber::awaitable<void> {
    for (int i = 0; i < 20; ++i) co_await tamber::run_blocking([] { return 0; });
  }, asio::detached);
  loop.run();
  EXPECT_EQ(tamber::pool_threads(tamber::blocking_pool()), made);
}

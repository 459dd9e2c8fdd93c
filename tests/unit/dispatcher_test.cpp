// The dispatcher on its own: a recording channel, handlers of the test's own, one loop.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "communication/dispatcher.hpp"

using namespace tamber;
using namespace tamber::communication;
using namespace std::chrono_literals;

namespace {

struct RecordingChannel : MessageChannel {
  std::vector<std::string> sent;
  awaitable<void> send_text(std::string text, std::optional<bool>) override {
    sent.push_back(std::move(text));
    co_return;
  }
  bool is_open() const override { return true; }
};

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sleeps through cancellation: a handler that does not unwind when asked.
awaitable<void> stubborn_pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    asio::steady_timer t(co_await asio::this_coro::executor, until);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::this_coro::reset_cancellation_state();
  }
}

std::string text(const std::string& type, const std::string& id) {
  return wire::dumps(json{{"type", type}, {"request_id", id}});
}

struct Fixture {
  asio::io_context loop;
  HandlerRegistry handlers;
  std::vector<std::string> events;  // "start:<id>", "end:<id>"
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

  Fixture() {
    handlers.command_handler("work", "tests.work", [this](json m, HandlerContext) -> awaitable<void> {
      const std::string id = m["request_id"];
      events.push_back("start:" + id);
      co_await pause(50ms);
      events.push_back("end:" + id);
    });
    handlers.command_handler("stubborn", "tests.stubborn", [this](json, HandlerContext) -> awaitable<void> {
      co_await stubborn_pause(400ms);
      events.push_back("stubborn ended");
    });
  }
  std::unique_ptr<Dispatcher> make(Dispatcher::Policy policy) {
    Dispatcher::Options how;
    how.policy = policy;
    return std::make_unique<Dispatcher>(loop.get_executor(), handlers, how);
  }
};

}  // namespace

TEST(Dispatcher, PolicyDecidesWhetherHandlersOverlap) {
  struct Case {
    Dispatcher::Policy policy;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {Dispatcher::Policy::concurrent, {"start:a", "start:b", "start:c", "end:a", "end:b", "end:c"}},
      {Dispatcher::Policy::one_at_a_time, {"start:a", "end:a", "start:b", "end:b", "start:c", "end:c"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto dispatcher = f.make(c.policy);
    for (const char* id : {"a", "b", "c"}) dispatcher->dispatch(text("work", id), f.channel);
    EXPECT_EQ(dispatcher->running(), 3u);
    f.loop.run();
    EXPECT_EQ(f.events, c.order);
    EXPECT_EQ(dispatcher->running(), 0u);
  }
}

TEST(Dispatcher, DropsDuplicatesUnknownTypesAndBadTextAndFillsTheContext) {
  Fixture f;
  std::vector<HandlerContext> seen;
  f.handlers.command_handler("look", "tests.look", [&](json, HandlerContext context) -> awaitable<void> {
    seen.push_back(context);
    if (context.reregister) co_await context.reregister();
  });
  Dispatcher::Options how;
  how.role = Role::user_agent;
  how.reregister = [](MessageChannel& channel) { return channel.send_text(R"({"type": "register"})"); };
  Dispatcher dispatcher(f.loop.get_executor(), f.handlers, how);
  dispatcher.dispatch(text("work", "a"), f.channel);
  dispatcher.dispatch(text("work", "a"), f.channel);  // identical while the first runs: dropped
  dispatcher.dispatch(text("work", "b"), f.channel);
  dispatcher.dispatch(text("no_such_type", "c"), f.channel);
  dispatcher.dispatch("{not json", f.channel);
  dispatcher.dispatch(text("look", "d"), f.channel);
  f.loop.run();
  EXPECT_EQ(f.events, (std::vector<std::string>{"start:a", "start:b", "end:a", "end:b"}));
  // Once the first has ended, the same message runs again.
  dispatcher.dispatch(text("work", "a"), f.channel);
  f.loop.restart();
  f.loop.run();
  EXPECT_EQ(f.events.size(), 6u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].role, Role::user_agent);
  EXPECT_EQ(seen[0].channel, f.channel);
  EXPECT_EQ(f.channel->sent, (std::vector<std::string>{R"({"type": "register"})"}));
}

TEST(Dispatcher, CancelAllWaitsOnceForEveryTaskAndNeverForAStubbornOneBeyondTheLimit) {
  Fixture f;
  auto dispatcher = f.make(Dispatcher::Policy::one_at_a_time);
  dispatcher->dispatch(text("stubborn", "s"), f.channel);
  dispatcher->dispatch(text("work", "queued"), f.channel);  // waits behind the stubborn one
  std::vector<std::string> when_cancel_all_returned{"not yet"};
  asio::co_spawn(
      f.loop,
      [&]() -> awaitable<void> {
        co_await pause(10ms);
        co_await dispatcher->cancel_all(100ms);
        when_cancel_all_returned = f.events;
        EXPECT_EQ(dispatcher->running(), 0u);
        // The dispatcher goes while the stubborn task still runs; the task ends unharmed.
        dispatcher.reset();
      },
      asio::detached);
  f.loop.run();
  // It returned at its limit, while the stubborn task still ran.
  EXPECT_TRUE(when_cancel_all_returned.empty());
  // The queued task was cancelled before its turn and never ran; the stubborn one ran out.
  EXPECT_EQ(f.events, (std::vector<std::string>{"stubborn ended"}));
}

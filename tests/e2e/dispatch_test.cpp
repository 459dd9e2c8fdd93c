// The connection's dispatch, in this process against the real development server, with slow
// handlers and functions of the test's own so that overlapping requests can be observed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

#include "communication/command_registry.hpp"
#include "communication/connection.hpp"
#include "communication/registration_service.hpp"
#include "config.hpp"
#include "metadata.hpp"
#include "platforms/abstract_platform.hpp"
#include "runtime/function_registry.hpp"
#include "runtime/function_state.hpp"
#include "support/harness.hpp"

using namespace tamber;
using namespace tamber::testing;
using namespace std::chrono_literals;

namespace {

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Built outside the coroutines (GCC 12: literal arrays, see support/async.hpp).
json probe_done(const json& message) {
  return json{{"type", "probe_done"}, {"request_id", message.value("request_id", json())}};
}
json echoed(const json& args) { return json{{"echo", args}}; }

void register_slow_parts(communication::HandlerRegistry& handlers, runtime::FunctionRegistry& functions) {
  auto echo_later = [](json message, communication::HandlerContext context) -> awaitable<void> {
    co_await pause(600ms);
    co_await context.channel->send(probe_done(message));
  };
  handlers.command_handler("slow_probe", "tests.slow_probe", echo_later);
  handlers.command_handler("execute_resource_command", "tests.slow_probe", echo_later);
  auto slow = [](runtime::Arguments args, runtime::CallContext) -> awaitable<runtime::Answer> {
    co_await pause(600ms);
    co_return echoed(args);
  };
  functions.agent_function({"slow_function", {{"x", std::nullopt}}, {"any"}, true, "Test function.", slow});
  // A null is an answer like any other; only a function that says so is answered later.
  auto nothing = [](runtime::Arguments, runtime::CallContext) -> awaitable<runtime::Answer> { co_return json(nullptr); };
  auto later = [](runtime::Arguments, runtime::CallContext) -> awaitable<runtime::Answer> { co_return runtime::AnsweredLater{}; };
  functions.agent_function({"null_function", {}, {"any"}, true, "Test function.", nothing});
  functions.agent_function({"later_function", {}, {"any"}, true, "Test function.", later});
  functions.agent_function({"send_terminal_input", {{"terminal_id", std::nullopt}, {"data", std::nullopt}}, {"any"}, true,
                            "Test stand-in.", slow});
}

struct Dispatch : ::testing::Test {
  TempDir dir;
  std::string conf = dir / "conf";
  Devserver server{dir};
  asio::io_context loop;
  std::unique_ptr<communication::RegistrationService> registration;
  std::unique_ptr<AsyncEvent> shutdown;
  // The test assembles its own parts, as the service does: every handler and function, and the
  // slow stand-ins beside them.
  communication::HandlerRegistry handlers = communication::all_handlers();
  runtime::FunctionRegistry functions = runtime::all_agent_functions();
  metadata::HostMetadata host{platforms::get_platform(), false};
  std::unique_ptr<communication::Connection> connection;
  std::thread runner;
  std::string agent;

  void SetUp() override {
    server.provision(conf);
    ::setenv("CONFIG_DIR", conf.c_str(), 1);
    config::reset_current_config_file();
    register_slow_parts(handlers, functions);
    registration = std::make_unique<communication::RegistrationService>();
    ASSERT_TRUE(registration->ensure_registered());
    shutdown = std::make_unique<AsyncEvent>(loop.get_executor());
    communication::Components parts;
    parts.platform = platforms::get_platform();
    parts.host = &host;
    parts.functions = &functions;
    parts.function_state = std::make_shared<runtime::FunctionState>();
    connection = std::make_unique<communication::Connection>(*registration, *shutdown, handlers, parts);
    asio::co_spawn(loop, connection->connect(), [](std::exception_ptr) {});
    runner = std::thread([this] { loop.run(); });
    auto regs = server.messages("register", 1, 30);
    ASSERT_EQ(regs.size(), 1u);
    agent = regs[0]["agent_id"];
  }
  void TearDown() override {
    asio::post(loop, [this] { shutdown->set(); });
    runner.join();
    registration->stop();
    config::reset_current_config_file();
  }
  void send(const json& message) { server.send(agent, message); }
  std::size_t count(const std::string& type, std::size_t at_least = 0, double timeout = 0) {
    return server.messages(type, at_least, timeout, agent).size();
  }
};

}  // namespace

TEST_F(Dispatch, IdenticalCallsAreDroppedWhileTheFirstRuns) {
  json call = {{"type", "call"}, {"function", "slow_function"}, {"args", {1}}, {"call_id", "a"}};
  send(call);
  call["call_id"] = "b";  // another id, same function and arguments
  send(call);
  call["args"] = {2};  // other arguments: runs
  call["call_id"] = "c";
  send(call);
  ASSERT_EQ(count("result", 2, 10), 2u);
  std::this_thread::sleep_for(800ms);
  auto results = server.messages("result", 0, 0, agent);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["message"]["call_id"], "a");
  EXPECT_EQ(results[1]["message"]["call_id"], "c");
  // Once the first has finished, the same call runs again.
  call = {{"type", "call"}, {"function", "slow_function"}, {"args", {1}}, {"call_id", "d"}};
  send(call);
  EXPECT_EQ(count("result", 3, 10), 3u);
}

TEST_F(Dispatch, ANullResultIsAnsweredAndOnlyAFunctionAnsweringLaterIsNot) {
  send(json{{"type", "call"}, {"function", "later_function"}, {"args", json::array()}, {"call_id", "later"}});
  send(json{{"type", "call"}, {"function", "null_function"}, {"args", json::array()}, {"call_id", "null"}});
  ASSERT_EQ(count("result", 1, 10), 1u);
  std::this_thread::sleep_for(300ms);
  const auto results = server.messages("result", 0, 0, agent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["message"]["call_id"], "null");
  EXPECT_TRUE(results[0]["message"].contains("result"));
  EXPECT_TRUE(results[0]["message"]["result"].is_null());
}

TEST_F(Dispatch, RequestsThatDifferOrAreNeverDeduplicatedAllRun) {
  json keystroke = {{"type", "call"}, {"function", "send_terminal_input"}, {"args", {"t1", "a"}}, {"call_id", "k"}};
  send(keystroke);
  send(keystroke);
  json resource = {{"type", "execute_resource_command"}, {"request_id", "r"}};
  send(resource);
  send(resource);
  send(json{{"type", "slow_probe"}, {"request_id", "p1"}});
  send(json{{"type", "slow_probe"}, {"request_id", "p2"}});  // differs: runs (the mend)
  send(json{{"type", "slow_probe"}, {"request_id", "p1"}});  // identical to a running one: dropped
  // The same args, another command (as two execute_commands): both run.
  send(json{{"type", "slow_probe"}, {"command", "list"}, {"args", json::object()}});
  send(json{{"type", "slow_probe"}, {"command", "kill"}, {"args", json::object()}});
  EXPECT_EQ(count("result", 2, 10), 2u);
  EXPECT_EQ(count("probe_done", 6, 10), 6u);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count("probe_done"), 6u);
}

TEST_F(Dispatch, OversizedMessageIsSurvivedWithAReconnect) {
  json body = {{"raw", "{\"type\": \"x\", \"pad\": \"" + std::string(65u << 20, 'a') + "\"}"}};
  server.control("POST", "/control/agents/" + agent + "/send", body, 60);
  EXPECT_EQ(count("register", 2, 30), 2u);
  auto reply = server.send(agent, json{{"type", "call"}, {"function", "get_file_info"}, {"args", {"/"}}, {"call_id", "z"}},
                           "call_id");
  EXPECT_EQ(reply["reply"]["result"]["success"], true);
}

TEST_F(Dispatch, LargeResultsAreChunkedAtTheExactBoundary) {
  // A result message of exactly 65,536 bytes goes whole; one byte more is chunked.
  const std::string base = R"({"type": "result", "call_id": "s", "result": {"echo": {"x": ""}}})";
  for (std::size_t extra : {0u, 1u}) {
    const std::size_t pad = 65536 - base.size() + extra;
    const std::string id = extra ? "s1" : "s0";
    json call = {{"type", "call"}, {"function", "slow_function"}, {"args", {std::string(pad - (id.size() - 1), 'x')}},
                 {"call_id", id}};
    auto reply = server.send(agent, call, "call_id");
    EXPECT_EQ(reply["chunks"], extra ? 2 : 0) << reply.dump().substr(0, 200);
    if (extra) {
      EXPECT_EQ(reply["reply"]["chunked"], true);
      EXPECT_EQ(reply["chunks_match_result"], true);
    } else {
      EXPECT_FALSE(reply["reply"].contains("chunked"));
    }
  }
}

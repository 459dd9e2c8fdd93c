// The user session service's relay, with a real local channel and a user agent played by this
// test: the platform stand-in reports one session and, asked to launch, hands the secret to the
// test instead of starting a process. What reaches the server is recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include "platforms/linux/linux_platform.hpp"
#include "platforms/posix/unix_secure_ipc.hpp"
#include "communication/command_registry.hpp"
#include "communication/user_agent_relay.hpp"
#include "services/user_agent_messages.hpp"
#include "user_agent/commands.hpp"
#include "services/user_session_service.hpp"
#include "support/base64.hpp"

using namespace tamber;
namespace ipc = tamber::platforms::ipc;

namespace {

struct Recording : MessageChannel {
  std::vector<json> sent;
  awaitable<void> send_text(std::string text, std::optional<bool> = std::nullopt) override {
    sent.push_back(json::parse(text));
    co_return;
  }
  bool is_open() const override { return true; }
};

// A process that never ends by itself.
struct StandInProcess : platforms::AgentProcess {
  bool ended = false;
  // This test plays the user agent: the process launched is this one.
  subprocess::ProcessId pid() const override { return ::getpid(); }
  bool running() override { return !ended; }
  void terminate() override { ended = true; }
  void kill() override { ended = true; }
  awaitable<bool> wait_for(std::chrono::milliseconds) override { co_return ended; }
};

struct StandInPlatform : platforms::linux_::LinuxPlatform {
  std::string connection_info, secret;
  std::vector<std::string> ids = {"s9"};
  std::map<std::string, std::string> secrets;  // by session
  std::vector<platforms::UserSession> get_user_sessions(bool) override {
    std::vector<platforms::UserSession> sessions;
    for (const auto& id : ids) {
      platforms::UserSession s;
      s.session_id = id;
      s.user_id = std::to_string(::getuid());
      s.username = "someone";
      s.session_name = "Session " + id + " (X11)";
      sessions.push_back(s);
    }
    return sessions;
  }
  std::optional<std::vector<platforms::UserSession>> read_user_sessions(bool gui) override { return get_user_sessions(gui); }
  std::unique_ptr<platforms::AgentProcess> launch_user_agent(const platforms::UserSession& session, const std::string& info,
                                                             const std::string& handed) override {
    connection_info = info;
    secret = handed;
    secrets[session.session_id] = handed;
    return std::make_unique<StandInProcess>();
  }
};

template <typename T>
T run_task(asio::io_context& loop, awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
    loop.stop();
  });
  loop.restart();
  loop.run();
  return std::move(*result);
}

void turn(asio::io_context& loop, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) {
    loop.restart();
    loop.run_for(std::chrono::milliseconds(10));
  }
}

void turn_for(asio::io_context& loop, std::chrono::milliseconds d) {
  loop.restart();
  loop.run_for(d);
}

// The user agent's side: bootstrap with the handed secret, register as the session.
awaitable<bool> play_user_agent(std::shared_ptr<ipc::SecureIPCClient> client, std::string info, std::string secret,
                                std::string id = "s9") {
  auto fetching = ipc::fetch_service_config(info, secret);
  auto config = co_await std::move(fetching);
  if (!config) co_return false;
  auto key = *base64::decode((*config)["encryption_key"].get<std::string>());
  json session = {{"session_id", id}};
  auto connecting = client->connect(info, key, std::move(session));
  co_return co_await std::move(connecting);
}

awaitable<json> send_command(services::UserSessionService* uss, json context) {
  const std::string session = "s9", command = "run_bash_script_elevated";
  json data = {{"script", "id"}};
  auto sending = uss->send_command_to_user_agent(session, command, std::move(data), std::move(context));
  co_return co_await std::move(sending);
}

awaitable<bool> answer(std::shared_ptr<ipc::SecureIPCClient> client, json message) {
  auto sending = client->send_message(std::move(message));
  co_await std::move(sending);
  co_return true;
}

json call_context(const char* call_id) {
  return json{{"original_function", "run_bash_script"}, {"script_type", "bash"}, {"call_id", call_id}};
}

// A user session service running on a stand-in platform, whose messages to the server a
// Recording channel keeps.
struct RelayFixture {
  StandInPlatform platform;
  asio::io_context loop;
  std::shared_ptr<Recording> server = std::make_shared<Recording>();
  std::shared_ptr<services::RunningUserSessionService> uss;
  explicit RelayFixture(std::vector<std::string> ids = {"s9"},
                        std::chrono::milliseconds relay_timeout = std::chrono::hours(1)) {
    platform.ids = std::move(ids);
    services::UserSessionOptions options;
    options.platform = &platform;
    options.agent_id = "agent-under-test";
    options.report = [server = server](services::events::Event event) {
      return communication::relay_to_server(server, std::move(event));
    };
    options.relay_timeout = relay_timeout;
    options.stop_grace = std::chrono::milliseconds(100);
    uss = services::make_user_session_service(loop.get_executor(), options);
  }
};

}  // namespace

TEST(UserSessionRelay, OnlyAnswersToRequestsSentToThatSessionReachTheServerAndSilenceEndsInAnError) {
  RelayFixture f({"s9"}, std::chrono::milliseconds(300));
  auto& [platform, loop, server, uss] = f;
  ASSERT_TRUE(uss->start());
  uss->start_session_monitoring();
  turn(loop, [&] { return !platform.secret.empty(); });
  ASSERT_FALSE(platform.secret.empty());

  auto client = ipc::make_unix_client(loop.get_executor(), "user_agent");
  std::vector<json> commands;
  client->set_message_handler([&](json m) { commands.push_back(std::move(m)); });
  ASSERT_TRUE(run_task(loop, play_user_agent(client, platform.connection_info, platform.secret)));
  ASSERT_EQ(uss->user_agent_of("s9")->pid, ::getpid());
  EXPECT_TRUE(uss->user_agent_of("s9")->registered);

  // Two requests in the same second get different ids.
  EXPECT_EQ(run_task(loop, send_command(uss.get(), call_context("c1")))["success"], true);
  EXPECT_EQ(run_task(loop, send_command(uss.get(), call_context("c2")))["success"], true);
  turn(loop, [&] { return commands.size() == 2; });
  ASSERT_EQ(commands.size(), 2u);
  const auto first = commands[0]["request_id"].get<std::string>();
  EXPECT_NE(first, commands[1]["request_id"].get<std::string>());

  // A made-up request id, and a made-up context, are not relayed as such.
  json forged = {{"type", "command_response"}, {"command", "run_bash_script_elevated"}, {"request_id", "made-up"},
                 {"result", {{"stdout", "forged"}}}, {"request_context", call_context("someone-elses-call")}};
  run_task(loop, answer(client, forged));
  json honest = {{"type", "command_response"}, {"command", "run_bash_script_elevated"}, {"request_id", first},
                 {"result", {{"stdout", "uid=1000\n"}, {"exit_code", 0}}}, {"request_context", call_context("someone-elses-call")}};
  run_task(loop, answer(client, honest));
  turn(loop, [&] { return server->sent.size() >= 2; });
  ASSERT_GE(server->sent.size(), 1u);
  EXPECT_EQ(server->sent[0], json::parse(R"({"type":"result","call_id":"c1","result":{"stdout":"uid=1000\n","exit_code":0}})"));

  // The second request is never answered: its call gets an error result after the time limit.
  turn(loop, [&] { return server->sent.size() >= 2; });
  ASSERT_EQ(server->sent.size(), 2u);
  EXPECT_EQ(server->sent[1]["type"], "result");
  EXPECT_EQ(server->sent[1]["call_id"], "c2");
  EXPECT_EQ(server->sent[1]["result"]["exit_code"], 1);
  EXPECT_EQ(server->sent[1]["result"]["stderr"], "The user agent did not answer in time");
  // An answer that comes after that is dropped: the call was already answered.
  json late = honest;
  late["request_id"] = commands[1]["request_id"];
  run_task(loop, answer(client, late));
  turn_for(loop, std::chrono::milliseconds(300));
  EXPECT_EQ(server->sent.size(), 2u);

  run_task(loop, [](std::shared_ptr<services::RunningUserSessionService> s) -> awaitable<bool> {
    auto stopping = s->stop();
    co_await std::move(stopping);
    co_return true;
  }(uss));
}

namespace {

awaitable<bool> handled(std::string type, json message, ChannelPtr server, services::UserSessionService* uss) {
  static const communication::HandlerRegistry handlers = communication::all_handlers();
  const auto* entry = handlers.get_handler(type);
  if (!entry) co_return false;
  communication::HandlerContext context;
  context.channel = std::move(server);
  context.user_sessions = uss;
  auto handling = entry->fn(std::move(message), std::move(context));
  co_await std::move(handling);
  co_return true;
}

json signal(const char* type, json fields) {
  fields["type"] = type;
  return fields;
}

}  // namespace

// The service's side of remote control: each message reaches the named session's user agent
// as the command the user agent expects, refusals are answered to the server, and of the offers
// a user agent sends only the one for the WebRTC session it was asked to start goes out.
TEST(RemoteControlRouting, MessagesReachTheSessionsUserAgentAndOnlyAnOfferItWasAskedForIsRelayed) {
  RelayFixture f;
  auto& [platform, loop, server, uss] = f;
  ASSERT_TRUE(uss->start());
  uss->start_session_monitoring();
  turn(loop, [&] { return !platform.secret.empty(); });
  auto client = ipc::make_unix_client(loop.get_executor(), "user_agent");
  std::vector<json> commands;
  client->set_message_handler([&](json m) { commands.push_back(std::move(m)); });
  ASSERT_TRUE(run_task(loop, play_user_agent(client, platform.connection_info, platform.secret)));

  const auto route = [&](const char* type, json fields) {
    const auto before = commands.size();
    EXPECT_TRUE(run_task(loop, handled(type, signal(type, std::move(fields)), server, uss.get()))) << type;
    turn_for(loop, std::chrono::milliseconds(50));
    return commands.size() > before ? commands.back() : json();
  };

  // Routed: the user session may be named inside the config or beside it.
  EXPECT_EQ(route("webrtc_start", {{"session_id", "rtc-1"}, {"user_session_id", "s9"}, {"config", {{"video_quality", "high"}}}}),
            json::parse(R"({"type":"command","command":"webrtc_start","data":{"session_id":"rtc-1","config":{"video_quality":"high"}}})"));
  EXPECT_EQ(route("webrtc_start", {{"session_id", "rtc-2"}, {"config", {{"user_session_id", "s9"}}}})["data"]["session_id"], "rtc-2");
  const json candidate = {{"candidate", "candidate:1 1 udp 2122252543 10.1.1.1 5000 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  EXPECT_EQ(route("webrtc_ice_candidate", {{"session_id", "rtc-1"}, {"user_session_id", "s9"}, {"candidate", candidate}})["data"],
            json({{"session_id", "rtc-1"}, {"candidate", candidate}}));
  EXPECT_EQ(route("webrtc_answer", {{"session_id", "rtc-1"}, {"user_session_id", "s9"}, {"answer", {{"type", "answer"}, {"sdp", "v=0"}}}})["command"],
            "webrtc_answer");
  EXPECT_EQ(route("webrtc_monitor_switch", {{"session_id", "rtc-1"}, {"user_session_id", "s9"}, {"monitor", "all"}})["data"],
            json({{"session_id", "rtc-1"}, {"monitor", "all"}}));
  EXPECT_EQ(route("webrtc_get_monitors", json::object())["command"], "webrtc_get_monitors");
  EXPECT_EQ(route("start_webrtc_session", {{"data", {{"session_id", "s9"}, {"session_name", "desk"}}}})["data"],
            json({{"session_name", "desk"}, {"session_id", "s9"}, {"requested_by", "unknown"}}));
  EXPECT_EQ(server->sent, (std::vector<json>{json::parse(R"({"type":"webrtc_monitor_switched","session_id":"rtc-1","monitor":"all"})")}));
  server->sent.clear();

  // Refused, answered to the server, nothing sent to the user agent.
  const auto before = commands.size();
  route("webrtc_start", {{"session_id", "rtc-3"}, {"config", json::object()}});
  route("webrtc_start", {{"session_id", "rtc-4"}, {"user_session_id", "s1"}});
  route("webrtc_monitor_switch", {{"session_id", "rtc-1"}, {"monitor", 2}});
  route("webrtc_stop", {{"session_id", "rtc-5"}, {"user_session_id", "s1"}});
  route("webrtc_answer", {{"session_id", "rtc-1"}, {"answer", {{"sdp", "v=0"}}}});
  EXPECT_EQ(commands.size(), before);
  EXPECT_EQ(server->sent, (std::vector<json>{
      json::parse(R"({"type":"webrtc_error","session_id":"rtc-3","error":"WebRTC requires a user session. Please select a user session first."})"),
      json::parse(R"({"type":"webrtc_error","session_id":"rtc-4","error":"No user agent process tracked for session s1"})"),
      json::parse(R"({"type":"webrtc_error","session_id":"rtc-1","error":"User session ID required"})"),
      json::parse(R"({"type":"webrtc_stopped","session_id":"rtc-5"})")}));
  server->sent.clear();

  // Offers: the one asked for is relayed as webrtc_offer; one for a WebRTC session this user
  // agent was never asked to start is dropped.
  const json offer = {{"type", "offer"}, {"sdp", "v=0\r\n"}};
  run_task(loop, answer(client, json{{"type", "webrtc_event"}, {"data", {{"type", "session_started"}, {"session_id", "rtc-9"}, {"offer", offer}}}}));
  run_task(loop, answer(client, json{{"type", "webrtc_event"}, {"data", {{"type", "session_started"}, {"session_id", "rtc-1"}, {"offer", offer}}}}));
  turn(loop, [&] { return !server->sent.empty(); });
  turn_for(loop, std::chrono::milliseconds(100));
  EXPECT_EQ(server->sent, (std::vector<json>{json{{"type", "webrtc_offer"}, {"session_id", "rtc-1"}, {"offer", offer}}}));
  // Once stopped, that session's offer is no longer accepted.
  route("webrtc_stop", {{"session_id", "rtc-1"}, {"user_session_id", "s9"}});
  EXPECT_EQ(commands.back()["command"], "webrtc_stop");
  server->sent.clear();
  run_task(loop, answer(client, json{{"type", "webrtc_event"}, {"data", {{"type", "session_started"}, {"session_id", "rtc-1"}, {"offer", offer}}}}));
  turn_for(loop, std::chrono::milliseconds(100));
  EXPECT_TRUE(server->sent.empty());
  // Nor once the user agent itself reports the session stopped.
  run_task(loop, answer(client, json{{"type", "webrtc_event"}, {"data", {{"type", "session_stopped"}, {"session_id", "rtc-2"}}}}));
  run_task(loop, answer(client, json{{"type", "webrtc_event"}, {"data", {{"type", "session_started"}, {"session_id", "rtc-2"}, {"offer", offer}}}}));
  turn_for(loop, std::chrono::milliseconds(100));
  EXPECT_TRUE(server->sent.empty());

  run_task(loop, [](std::shared_ptr<services::RunningUserSessionService> s) -> awaitable<bool> {
    auto stopping = s->stop();
    co_await std::move(stopping);
    co_return true;
  }(uss));
}

// What a user agent raises reaches the server only as the answer to what the service asked that
// very session, rebuilt from the sender's own session and the fields that were checked.
TEST(UserSessionRelay, AUserAgentSpeaksOnlyForItsOwnSessionAndOnlyWhenAsked) {
  RelayFixture f({"s8", "s9"});
  auto& [platform, loop, server, uss] = f;
  ASSERT_TRUE(uss->start());
  uss->start_session_monitoring();
  turn(loop, [&] { return platform.secrets.size() == 2; });
  ASSERT_EQ(platform.secrets.size(), 2u);
  auto s9 = ipc::make_unix_client(loop.get_executor(), "user_agent");
  auto s8 = ipc::make_unix_client(loop.get_executor(), "user_agent");
  std::vector<json> to_s9, to_s8;
  s9->set_message_handler([&](json m) { to_s9.push_back(std::move(m)); });
  s8->set_message_handler([&](json m) { to_s8.push_back(std::move(m)); });
  ASSERT_TRUE(run_task(loop, play_user_agent(s9, platform.connection_info, platform.secrets["s9"], "s9")));
  ASSERT_TRUE(run_task(loop, play_user_agent(s8, platform.connection_info, platform.secrets["s8"], "s8")));
  turn_for(loop, std::chrono::milliseconds(50));
  EXPECT_TRUE(uss->user_agent_of("s9")->registered);

  const json monitors = json::parse(R"([{"index": 1, "name": "DP-1", "primary": true, "width": 800, "height": 600,
                                          "left": 0, "top": 0, "extra": "dropped"}])");
  const json monitor_list = {{"type", "websocket_message"},
                             {"data", {{"type", "monitor_list"}, {"session_id", "s8"}, {"monitors", monitors}, {"more", 1}}}};
  const json webrtc_list = {{"type", "webrtc_event"}, {"data", {{"type", "monitors_list"}, {"monitors", monitors}}}};

  // Unasked, nothing passes: neither list, nor another session's monitors asked for.
  run_task(loop, answer(s9, monitor_list));
  run_task(loop, answer(s9, webrtc_list));
  run_task(loop, answer(s9, json{{"type", "get_monitors"}, {"target_session_id", "s8"}}));
  run_task(loop, answer(s9, json{{"type", "monitors_list"}, {"data", {{"monitors", monitors}, {"session_id", "s8"}}}}));
  turn_for(loop, std::chrono::milliseconds(200));
  EXPECT_TRUE(server->sent.empty()) << json(server->sent).dump();
  EXPECT_TRUE(to_s8.empty()) << json(to_s8).dump();

  // Asked: the answer goes out once, as the sender's own, with the record's fields only.
  uss->request_monitors("s9");
  turn(loop, [&] { return !to_s9.empty(); });
  ASSERT_EQ(to_s9.size(), 1u);
  EXPECT_EQ(to_s9[0]["command"], "get_monitors");
  run_task(loop, answer(s9, monitor_list));
  run_task(loop, answer(s9, monitor_list));
  turn(loop, [&] { return !server->sent.empty(); });
  turn_for(loop, std::chrono::milliseconds(100));
  ASSERT_EQ(server->sent.size(), 1u);
  EXPECT_EQ(server->sent[0], json::parse(R"({"type": "monitor_list", "session_id": "s9", "monitors":
      [{"index": 1, "width": 800, "height": 600, "name": "DP-1", "primary": true}]})"));
  server->sent.clear();

  // webrtc_get_monitors names a session: that one is asked, not the first launched.
  EXPECT_TRUE(run_task(loop, handled("webrtc_get_monitors", json{{"type", "webrtc_get_monitors"}, {"user_session_id", "s8"}}, server, uss.get())));
  turn(loop, [&] { return !to_s8.empty(); });
  ASSERT_EQ(to_s8.size(), 1u);
  EXPECT_EQ(to_s8[0]["command"], "webrtc_get_monitors");
  run_task(loop, answer(s9, webrtc_list));  // not the one asked
  json malformed = webrtc_list;
  malformed["data"]["monitors"][0]["width"] = "wide";
  run_task(loop, answer(s8, malformed));
  run_task(loop, answer(s8, webrtc_list));
  turn(loop, [&] { return !server->sent.empty(); });
  turn_for(loop, std::chrono::milliseconds(100));
  ASSERT_EQ(server->sent.size(), 1u) << json(server->sent).dump();
  EXPECT_EQ(server->sent[0], json::parse(R"({"type": "webrtc_monitors_list", "monitors":
      [{"index": 1, "width": 800, "height": 600, "left": 0, "top": 0, "name": "DP-1", "primary": true}]})"));

  run_task(loop, [](std::shared_ptr<services::RunningUserSessionService> s) -> awaitable<bool> {
    auto stopping = s->stop();
    co_await std::move(stopping);
    co_return true;
  }(uss));
}

// Each message a user agent may send becomes its type with only its type's fields; a known type
// with fields of the wrong kinds becomes Malformed and reaches no handler.
TEST(UserAgentMessages, ReadOnceIntoTypes) {
  namespace m = services::user_agent_messages;
  struct Case {
    const char* text;
    std::size_t kind;  // index in the variant
  };
  const std::vector<Case> cases = {
      {R"({"type": "command_response", "command": "c", "request_id": "r", "result": {"stdout": ""}})", 0},
      {R"({"type": "command_response", "request_id": "r", "result_parts": 3})", 0},
      {R"({"type": "command_response", "request_id": "r", "result": "text"})", 10},
      {R"({"type": "command_response", "request_id": "r", "result_parts": -1})", 10},
      {R"({"type": "command_response_part", "request_id": "r", "index": 0, "data": "{"})", 1},
      {R"({"type": "command_response_part", "request_id": "r", "data": "{"})", 10},
      {R"({"type": "websocket_message", "data": {"type": "monitor_list", "monitors": []}})", 2},
      {R"({"type": "websocket_message", "data": {"type": "result", "call_id": "someone-elses"}})", 10},
      {R"({"type": "webrtc_event", "data": {"type": "monitors_list", "monitors": [{"index": 1}]}})", 3},
      {R"({"type": "webrtc_event", "data": {"type": "monitors_list", "monitors": [{"index": "1"}]}})", 10},
      {R"({"type": "webrtc_event", "data": {"type": "session_started", "session_id": "w", "offer": {"type": "offer", "sdp": "v=0"}}})", 4},
      {R"({"type": "webrtc_event", "data": {"type": "session_started", "session_id": "w", "offer": {"sdp": 5}}})", 10},
      {R"({"type": "webrtc_event", "data": {"type": "session_stopped", "session_id": "w"}})", 5},
      {R"({"type": "webrtc_event", "data": {"type": "error", "error": "no screen"}})", 6},
      {R"({"type": "webrtc_event", "data": {"type": "something_else"}})", 9},
      {R"({"type": "get_monitors", "target_session_id": "s8"})", 7},
      {R"({"type": "command", "command": "x"})", 8},
      {R"({"type": "heartbeat", "data": {}})", 9},
      {R"({"type": "monitors_list", "data": {}})", 9},
      {R"({"type": 5})", 10},
  };
  for (const auto& c : cases) {
    const auto read = m::read(*wire::parse(c.text));
    EXPECT_EQ(read.index(), c.kind) << c.text;
  }
  // Only the fields of a record travel on, and the sender's extras are gone.
  const auto read = m::read(*wire::parse(R"({"type": "webrtc_event", "data": {"type": "monitors_list", "monitors":
      [{"index": 2, "width": 10, "height": 20, "left": -5, "top": 7, "primary": true, "secret": "x"}]}})"));
  const auto& list = std::get<m::WebrtcMonitors>(read).monitors;
  EXPECT_EQ(m::records(list, true), json::parse(R"([{"index": 2, "width": 10, "height": 20, "left": -5, "top": 7,
                                                     "name": "Monitor 2", "primary": true}])"));
  std::string many = R"({"type": "webrtc_event", "data": {"type": "monitors_list", "monitors": [)";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "{}";
  many += "]}}";
  EXPECT_EQ(m::read(*wire::parse(many)).index(), 10u) << "at most 64 monitors";
}

// The other direction: what the service asks of a user agent, read once into the command's type
// with the fields its handler takes.
TEST(UserAgentCommands, ReadOnceIntoTypes) {
  namespace c = user_agent::commands;
  const auto read = [](const char* text) { return c::read(*wire::parse(text)); };
  const auto script = std::get<c::RunScript>(read(R"({"type": "command_request", "command": "run_bash_script_elevated",
      "data": {"script": "id"}, "request_id": "r1", "request_context": {"call_id": "c1"}})"));
  EXPECT_EQ(script.shell, c::Shell::bash);
  EXPECT_EQ(script.script, "id");
  EXPECT_EQ(script.request_id, "r1");
  EXPECT_EQ(script.request_context, json::parse(R"({"call_id": "c1"})"));
  const auto empty = std::get<c::RunScript>(read(R"({"command": "run_powershell_script_elevated", "data": {"script": 5}})"));
  EXPECT_EQ(empty.shell, c::Shell::powershell);
  EXPECT_EQ(empty.script, "") << "a script that is not text is no script";
  EXPECT_TRUE(empty.request_id.is_null());
  EXPECT_EQ(std::get<c::WebrtcStart>(read(R"({"command": "webrtc_start", "data": {"session_id": 42, "config": "x"}})")).session_id, "42");
  EXPECT_EQ(std::get<c::WebrtcStart>(read(R"({"command": "webrtc_start", "data": {"session_id": 42, "config": "x"}})")).config,
            json::object());
  EXPECT_TRUE(std::get<c::WebrtcMonitorSwitch>(read(R"({"command": "webrtc_monitor_switch", "data": {"session_id": "w"}})")).monitor.is_null());
  EXPECT_EQ(std::get<c::WebrtcMonitorSwitch>(read(R"({"command": "webrtc_monitor_switch", "data": {"session_id": "w", "monitor": 0}})")).monitor, 0);
  EXPECT_TRUE(std::get<c::Status>(read(R"({"command": "status", "data": {"type": "heartbeat", "timestamp": 7}})")).heartbeat);
  EXPECT_FALSE(std::get<c::Status>(read(R"({"command": "status", "data": {"type": "other"}})")).heartbeat);
  EXPECT_FALSE(std::get<c::GetMonitors>(read(R"({"command": "get_monitors", "data": "not an object"})")).session_id);
  EXPECT_EQ(std::get<c::Unknown>(read(R"({"command": "format_disk"})")).name, "format_disk");
  EXPECT_EQ(std::get<c::Unknown>(read(R"({"type": "command"})")).name, "");
}

// The web interface address read from the connection address as an address: only its port
// 8000 becomes 3000, wherever else ":8000" appears.
TEST(ServerUrl, FromTheConnectionAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://portal.example:8000/ws/agent", "https://portal.example:3000"},
      {"ws://10.0.0.5:8000/ws", "http://10.0.0.5:3000"},
      {"wss://portal.example/base/ws/agent", "https://portal.example/base"},
      {"wss://portal.example:8443/ws", "https://portal.example:8443"},
      {"wss://h8000.example:8000/x:8000/ws", "https://h8000.example:3000/x:8000"},
      {"ws://[::1]:8000/ws", "http://[::1]:3000"},
      {"", "http://localhost:3000"},
      {"not an address", ""},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(services::server_url_of(address), expected) << address;
}

// The user session service as the service process runs it: the local channel's server, one
// user agent per active graphical session (launched, watched, relaunched, stopped), and the
// relay between the user agents and the management server.
//
// What a user agent may make the service do is limited to what it was asked: answers are
// relayed only for requests this service sent to that very session (their context is kept
// here, not taken from the answer), and of the messages a user agent may pass through to the
// server only its own monitor list is accepted.
#include <boost/asio/detached.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platforms/abstract_platform.hpp"
#include "platforms/secure_ipc.hpp"
#include "services/user_session_service.hpp"
#include "support/base64.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::services {
namespace {

spdlog::logger& logger() { return log::channel("services.user_session_service"); }

json shutdown_command() { return json{{"type", "command"}, {"command", "shutdown"}, {"data", json::object()}}; }
json get_monitors_command(const std::string& session_id) {
  return json{{"type", "command"}, {"command", "get_monitors"}, {"data", {{"session_id", session_id}}}};
}

json command_request(const std::string& command, json data, const std::string& request_id, json context) {
  return json{{"type", "command_request"},
              {"command", command},
              {"data", std::move(data)},
              {"request_id", request_id},
              {"request_context", std::move(context)}};
}

json failed_result(const std::string& reason) {
  return json{{"stdout", ""}, {"stderr", reason}, {"exit_code", 1}, {"duration", 0}};
}

// The server message for a user agent's answer: a call's result when the request came from a
// call, else a command_result carrying the request's context.
json server_answer(const json& context, const std::string& command, const std::string& session_id, json result) {
  const auto call_id = context.is_object() ? context.value("call_id", json()) : json();
  if (!call_id.is_null() && !(call_id.is_string() && call_id.get<std::string>().empty()))
    return json{{"type", "result"}, {"call_id", call_id}, {"result", std::move(result)}};
  json message = {{"type", "command_result"},
                  {"command", context.is_object() ? context.value("original_function", command) : command},
                  {"session_id", session_id},
                  {"result", std::move(result)}};
  if (context.is_object())
    for (const auto& [key, value] : context.items()) message[key] = value;
  return message;
}

class Service final : public RunningUserSessionService, public std::enable_shared_from_this<Service> {
 public:
  Service(asio::any_io_executor executor, UserSessionOptions options)
      : executor_(executor), options_(std::move(options)), stop_(executor), monitor_done_(executor) {}

  bool start() override {
    if (running_) return true;
    if (options_.agent_id.empty()) {
      logger().warn("Cannot start user session service - no valid registration");
      return false;
    }
    try {
      server_ = platforms::get_platform()->create_secure_ipc_server(executor_, options_.agent_id);
      std::weak_ptr<Service> weak = shared_from_this();
      connection_info_ = server_->start([weak](json message) -> awaitable<std::optional<json>> {
        if (auto self = weak.lock()) {
          auto handling = self->on_message(std::move(message));
          co_await std::move(handling);
        }
        co_return std::nullopt;
      });
      logger().info("IPC server started: {}", connection_info_);
      running_ = true;
      logger().info("User session service started with {} user agents", agents_.size());
      return true;
    } catch (const std::exception& e) {
      logger().error("Failed to start user session service: {}", e.what());
      server_.reset();
      return false;
    }
  }

  awaitable<void> stop() override {
    if (!running_) co_return;
    shutting_down_ = true;
    running_ = false;
    stop_.set();
    if (monitoring_) co_await monitor_done_.wait();
    logger().info("Sending shutdown commands to {} user agents", agents_.size());
    const json command = shutdown_command();
    for (const auto& [id, agent] : agents_)
      if (server_->has_client(id)) server_->send_to_session(id, command);
    logger().info("Waiting {} seconds for user agents to shut down gracefully...", options_.stop_grace.count() / 1000.0);
    const auto until = std::chrono::steady_clock::now() + options_.stop_grace;
    asio::steady_timer tick(executor_);
    while (std::chrono::steady_clock::now() < until && any_running()) {
      tick.expires_after(std::chrono::milliseconds(50));
      co_await tick.async_wait(asio::use_awaitable);
    }
    logger().info("Killing any remaining user agent processes...");
    int killed = 0;
    for (auto& [id, agent] : agents_) {
      if (!agent.process->running()) continue;
      logger().info("Force killing user agent process PID {}", agent.process->pid());
      agent.process->kill();
      ++killed;
    }
    if (killed) logger().info("Force killed {} user agent processes", killed);
    else logger().debug("No user agent processes found to kill");
    for (auto& [id, agent] : agents_) {
      auto waiting = agent.process->wait_for(std::chrono::milliseconds(1000));
      co_await std::move(waiting);
    }
    agents_.clear();
    publish();
    for (auto& [id, request] : pending_) request.timer->cancel();
    pending_.clear();
    server_->stop();
    logger().info("User Session Service stopped");
  }

  const json& configuration_settings() const override { return settings_; }
  void set_configuration_settings(json settings) override { settings_ = std::move(settings); }

  void start_session_monitoring() override {
    if (!running_ || monitoring_) return;
    monitoring_ = true;
    auto self = shared_from_this();
    asio::co_spawn(executor_, monitor(std::move(self)), asio::detached);
  }

  // From any thread: the published copy of the table.
  std::vector<std::string> sessions_with_user_agents() const override {
    std::lock_guard guard(published_lock_);
    std::vector<std::string> ids;
    for (const auto& [id, process] : published_) ids.push_back(id);
    return ids;
  }

  // Reaches the user agent whether it has registered yet or not: told to go when it can hear
  // it, ended by signal after the grace when it does not go.
  awaitable<void> shutdown_user_agent(const std::string& session_id) override {
    auto it = agents_.find(session_id);
    if (it == agents_.end()) co_return;
    auto process = it->second.process;
    agents_.erase(it);
    publish();
    if (server_ && server_->has_client(session_id)) server_->send_to_session(session_id, shutdown_command());
    fail_requests_of(session_id, "The user agent was stopped");
    forget_webrtc_of(session_id);
    auto ending = end_process(process, options_.stop_grace);
    asio::co_spawn(executor_, std::move(ending), asio::detached);
  }

  awaitable<void> launch_missing_user_agents() override {
    auto listing = active_sessions();
    const auto sessions = co_await std::move(listing);
    for (const auto& session : sessions) {
      if (agents_.count(session.session_id)) continue;
      auto launching = launch(session);
      co_await std::move(launching);
    }
  }

  awaitable<json> send_command_to_user_agent(const std::string& session_id, const std::string& command, json data,
                                             json request_context) override {
    co_return send_command(session_id, command, std::move(data), std::move(request_context));
  }

  std::optional<AgentState> user_agent_of(const std::string& session_id) override {
    std::shared_ptr<platforms::AgentProcess> process;
    {
      std::lock_guard guard(published_lock_);
      auto it = published_.find(session_id);
      if (it == published_.end()) return std::nullopt;
      process = it->second;
    }
    return AgentState{process->pid(), process->running()};
  }

  bool has_ipc_server() const override { return server_ != nullptr && running_; }

  std::vector<std::string> sessions_in_launch_order() const override {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [id, agent] : agents_) order.emplace_back(agent.launched, id);
    std::sort(order.begin(), order.end());
    std::vector<std::string> ids;
    for (auto& [serial, id] : order) ids.push_back(std::move(id));
    return ids;
  }

  std::vector<std::string> ipc_clients() const override {
    return server_ ? server_->client_ids() : std::vector<std::string>{};
  }

  bool forward_command(const std::string& session_id, const std::string& command, json data) override {
    if (!server_) return false;
    const auto webrtc_id = data.is_object() ? args::text_or_empty(data, "session_id") : std::string();
    if (command == "webrtc_start" && !webrtc_id.empty()) webrtc_owners_[webrtc_id] = session_id;
    if (command == "webrtc_stop" && !webrtc_id.empty()) webrtc_owners_.erase(webrtc_id);
    return server_->send_to_session(session_id, json{{"type", "command"}, {"command", command}, {"data", std::move(data)}});
  }

  void request_monitors(const std::string& session_id) override {
    std::weak_ptr<Service> weak = shared_from_this();
    asio::post(executor_, [weak, session_id] {
      auto self = weak.lock();
      if (!self || !self->server_ || !self->agents_.count(session_id)) return;
      self->server_->send_to_session(session_id, get_monitors_command(session_id));
      logger().debug("Requested monitor info from user agent for session {}", session_id);
    });
  }

 private:
  struct Agent {
    platforms::UserSession session;
    std::shared_ptr<platforms::AgentProcess> process;
    std::uint64_t launched = 0;  // launch order
  };

  // The table as other threads may read it, renewed on the loop after every change.
  void publish() {
    std::map<std::string, std::shared_ptr<platforms::AgentProcess>> now;
    for (const auto& [id, agent] : agents_) now.emplace(id, agent.process);
    std::lock_guard guard(published_lock_);
    published_ = std::move(now);
  }
  struct Pending {
    std::string session_id;
    std::string command;
    json context;
    std::shared_ptr<asio::steady_timer> timer;
  };

  json send_command(const std::string& session_id, const std::string& command, json data, json context) {
    if (!server_) {
      logger().error("IPC server not available");
      return json{{"error", "IPC server not available"}};
    }
    if (!server_->has_client(session_id)) {
      logger().error("User agent for session {} not connected", session_id);
      return json{{"error", "User agent for session " + session_id + " not connected"}};
    }
    // Unique per request: two scripts sent within one second must not share an id.
    const auto request_id = command + "_" + session_id + "_" + std::to_string(++request_serial_);
    if (!server_->send_to_session(session_id, command_request(command, std::move(data), request_id, context)))
      return json{{"error", "Failed to send command to user agent " + session_id}};
    auto timer = std::make_shared<asio::steady_timer>(executor_, options_.relay_timeout);
    pending_[request_id] = Pending{session_id, command, std::move(context), timer};
    std::weak_ptr<Service> weak = shared_from_this();
    timer->async_wait([weak, request_id](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->fail_request(request_id, "The user agent did not answer in time");
    });
    logger().info("Sent command '{}' to user agent {}", command, session_id);
    return json{{"success", true}, {"message", "Command sent to user agent"}};
  }

  // A request that will get no answer from its user agent still gets one for its caller.
  void fail_request(const std::string& request_id, const std::string& reason) {
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    auto request = std::move(it->second);
    pending_.erase(it);
    request.timer->cancel();
    logger().warn("Command {} for user agent {} failed: {}", request.command, request.session_id, reason);
    auto answer = server_answer(request.context, request.command, request.session_id, failed_result(reason));
    auto self = shared_from_this();
    auto sending = send_to_server(std::move(self), std::move(answer));
    asio::co_spawn(executor_, std::move(sending), asio::detached);
  }

  void forget_webrtc_of(const std::string& session_id) {
    std::erase_if(webrtc_owners_, [&](const auto& entry) { return entry.second == session_id; });
  }

  void fail_requests_of(const std::string& session_id, const std::string& reason) {
    std::vector<std::string> ids;
    for (const auto& [id, request] : pending_)
      if (request.session_id == session_id) ids.push_back(id);
    for (const auto& id : ids) fail_request(id, reason);
  }

  static awaitable<bool> send_to_server(std::shared_ptr<Service> self, json message) {
    auto channel = self->options_.server_channel ? self->options_.server_channel() : nullptr;
    if (!channel || !channel->is_open()) co_return false;
    try {
      auto sending = channel->send(message);
      co_await std::move(sending);
      co_return true;
    } catch (const std::exception& e) {
      logger().warn("Failed to relay message to websocket: {}", e.what());
      co_return false;
    }
  }

  awaitable<void> on_message(json message) {
    const auto session_id = args::text_or_empty(message, "session_id");
    const auto type = args::text_or_empty(message, "type");
    try {
      logger().info("User agent {} message: type={}, command={}, data_keys={}", session_id, type,
                    args::text_of(message.value("command", json())), wire::dumps(args::data_keys(message)));
      auto self = shared_from_this();
      if (type == "command_response") {
        auto relaying = relay_command_response(std::move(self), std::move(message));
        co_await std::move(relaying);
      } else if (type == "webrtc_event") {
        auto relaying = relay_webrtc_event(std::move(self), std::move(message));
        co_await std::move(relaying);
      } else if (type == "websocket_message") {
        auto relaying = relay_websocket_message(std::move(self), std::move(message));
        co_await std::move(relaying);
      } else if (type == "get_monitors") {
        forward_get_monitors(message);
      } else if (type == "command") {
        logger().info("User agent {} executing command: {}", session_id, args::text_or_empty(message, "command"));
      } else {
        logger().warn("Unknown message type from user agent {}: {}", session_id, type);
      }
    } catch (const std::exception& e) {
      logger().error("Error handling user agent message from {}: {}", session_id, e.what());
    }
  }

  static awaitable<void> relay_command_response(std::shared_ptr<Service> self, json message) {
    const auto session_id = args::text_or_empty(message, "session_id");
    const auto command = args::text_or_empty(message, "command");
    const json result = message.value("result", json::object());
    logger().info("Received command response from user agent {}: command={}, exit_code={}", session_id, command,
                  result.is_object() && result.contains("exit_code") ? wire::dumps(result["exit_code"]) : "N/A");
    auto it = self->pending_.find(args::text_or_empty(message, "request_id"));
    if (it == self->pending_.end() || it->second.session_id != session_id) {
      logger().warn("Dropped a command response from user agent {} that answers no request sent to it", session_id);
      co_return;
    }
    auto request = std::move(it->second);
    self->pending_.erase(it);
    request.timer->cancel();
    auto answer = server_answer(request.context, request.command, session_id, result);
    logger().debug("Sending server response: {}", wire::dumps(answer));
    auto sending = send_to_server(self, std::move(answer));
    if (co_await std::move(sending)) logger().info("Relayed command response to server for command: {}", request.command);
    else logger().warn("Failed to relay command response to server - no active websocket connection");
  }

  static awaitable<void> relay_webrtc_event(std::shared_ptr<Service> self, json message) {
    const json data = message.value("data", json::object());
    const auto kind = args::text_or_empty(data, "type");
    json out;
    if (kind == "monitors_list") {
      out = json::object();
      out["type"] = "webrtc_monitors_list";
      out["monitors"] = data.contains("monitors") ? data["monitors"] : json::array();
    } else if (kind == "session_started") {
      // An offer is relayed only from the user agent that was asked for that WebRTC session.
      const auto sender = args::text_or_empty(message, "session_id");
      const auto webrtc_id = args::text_or_empty(data, "session_id");
      auto owner = self->webrtc_owners_.find(webrtc_id);
      if (owner == self->webrtc_owners_.end() || owner->second != sender) {
        logger().warn("[WEBRTC] Dropped an offer from user agent {} for a WebRTC session it was not asked to start",
                      sender);
        co_return;
      }
      out = json::object();
      out["type"] = "webrtc_offer";
      out["session_id"] = data.value("session_id", json());
      out["offer"] = data.value("offer", json());
    } else {
      const auto sender = args::text_or_empty(message, "session_id");
      logger().debug("WebRTC event for session {}: {}", sender, kind);
      // A session its user agent stopped (by itself, or told to) may not be offered again.
      if (kind == "session_stopped") {
        const auto webrtc_id = args::text_or_empty(data, "session_id");
        auto owner = self->webrtc_owners_.find(webrtc_id);
        if (owner != self->webrtc_owners_.end() && owner->second == sender) self->webrtc_owners_.erase(owner);
      }
      co_return;
    }
    auto sending = send_to_server(self, std::move(out));
    const bool sent = co_await std::move(sending);
    const char* what = kind == "monitors_list" ? "monitor list" : "session offer";
    if (sent) logger().info("[WEBRTC] Sent {} response directly to current websocket", what);
    else logger().warn("[WEBRTC] Failed to send {} response - no active websocket connection", what);
  }

  // Only a user agent's own monitor list passes through unchanged.
  static awaitable<void> relay_websocket_message(std::shared_ptr<Service> self, json message) {
    const auto session_id = args::text_or_empty(message, "session_id");
    json data = message.value("data", json());
    if (!data.is_object() || args::text_or_empty(data, "type") != "monitor_list") {
      logger().warn("Refused to relay a {} message from user agent {}: only monitor lists pass through",
                    data.is_object() ? args::text_of(data.value("type", json()), "untyped") : "malformed", session_id);
      co_return;
    }
    auto sending = send_to_server(self, std::move(data));
    if (co_await std::move(sending)) logger().debug("Relayed message to websocket: monitor_list");
    else logger().debug("No websocket connection available for relay");
  }

  void forward_get_monitors(const json& message) {
    const auto target = args::text_or_empty(message, "target_session_id");
    if (target.empty()) {
      logger().error("No target_session_id specified in get_monitors request");
      return;
    }
    if (!server_->has_client(target)) {
      logger().error("User agent for session {} not connected", target);
      return;
    }
    json command = {{"type", "command"}, {"command", "get_monitors"}, {"data", message}};
    server_->send_to_session(target, command);
    logger().info("Forwarded get_monitors request to user agent {}", target);
  }

  bool any_running() {
    for (auto& [id, agent] : agents_)
      if (agent.process->running()) return true;
    return false;
  }

  static awaitable<void> end_process(std::shared_ptr<platforms::AgentProcess> process, std::chrono::milliseconds grace) {
    auto grace_wait = process->wait_for(grace);
    if (co_await std::move(grace_wait)) co_return;
    process->terminate();
    auto term_wait = process->wait_for(std::chrono::seconds(2));
    if (co_await std::move(term_wait)) co_return;
    process->kill();
    auto kill_wait = process->wait_for(std::chrono::seconds(2));
    co_await std::move(kill_wait);
  }

  awaitable<std::vector<platforms::UserSession>> active_sessions() {
    auto sessions = co_await run_blocking([] { return platforms::get_platform()->get_user_sessions(false); });
    std::erase_if(sessions, [](const platforms::UserSession& s) { return !s.is_active; });
    co_return sessions;
  }

  json service_config(const platforms::UserSession& session, const std::string& key) const {
    return json{{"agent_id", options_.agent_id},
                {"server_url", server_url_of(options_.server_address)},
                {"ipc_connection", connection_info_},
                {"encryption_key", base64::encode(key)},
                {"configuration_settings", settings_},
                {"session", session.to_dict()}};
  }

  // A plain function: the lambda captures copies made here, never the coroutine's own
  // parameters (GCC 12, support/async.hpp).
  static awaitable<std::unique_ptr<platforms::AgentProcess>> launch_blocking(platforms::UserSession session,
                                                                            std::string info, std::string secret) {
    return run_blocking([session = std::move(session), info = std::move(info), secret = std::move(secret)] {
      return platforms::get_platform()->launch_user_agent(session, info, secret);
    });
  }

  awaitable<bool> launch(platforms::UserSession session) {
    if (!system_tray_enabled(settings_)) {
      logger().info("System tray disabled - skipping user agent launch for session: {}", session.session_name);
      co_return false;
    }
    try {
      const auto uid = static_cast<subprocess::UserId>(std::stoul(session.user_id));
      const auto key = server_->admit_session(session.session_id, uid);
      logger().info("Creating service config with configuration_settings: {}", wire::dumps(settings_));
      auto secret = server_->offer_config(session.session_id, service_config(session, key));
      auto launching = launch_blocking(session, connection_info_, std::move(secret));
      auto process = co_await std::move(launching);
      if (!process) {
        logger().warn("Failed to launch user agent for session: {}", session.session_name);
        co_return false;
      }
      logger().info("Launched user agent for session {} with PID {}", session.session_id, process->pid());
      agents_[session.session_id] = Agent{session, std::move(process), ++launch_serial_};
      publish();
      co_return true;
    } catch (const std::exception& e) {
      logger().error("Error launching user agent for session {}: {}", session.session_name, e.what());
      co_return false;
    }
  }

  awaitable<void> cycle() {
    auto listing = active_sessions();
    const auto sessions = co_await std::move(listing);
    std::map<std::string, platforms::UserSession> active;
    for (const auto& s : sessions) active.emplace(s.session_id, s);
    for (auto it = agents_.begin(); it != agents_.end();) {
      if (it->second.process->running()) {
        ++it;
        continue;
      }
      logger().info("Removed dead user agent for session {}", it->first);
      const auto id = it->first;
      it = agents_.erase(it);
      publish();
      fail_requests_of(id, "The user agent ended");
      forget_webrtc_of(id);
    }
    for (const auto& [id, session] : active) {
      if (agents_.count(id) || shutting_down_) continue;
      logger().info("Launching user agent for session {} (missing or dead)", id);
      auto launching = launch(session);
      co_await std::move(launching);
    }
    std::vector<std::string> gone;
    for (const auto& [id, agent] : agents_)
      if (!active.count(id)) gone.push_back(id);
    for (const auto& id : gone) {
      auto ending = shutdown_user_agent(id);
      co_await std::move(ending);
    }
  }

  static awaitable<void> monitor(std::shared_ptr<Service> self) {
    try {
      if (!self->shutting_down_) {
        auto starting = self->launch_missing_user_agents();
        co_await std::move(starting);
      }
    } catch (const std::exception& e) {
      logger().error("Error launching initial user agents: {}", e.what());
    }
    while (self->running_ && !self->shutting_down_) {
      if (!co_await sleep_unless(self->stop_, self->options_.monitor_period)) break;
      bool failed = false;
      try {
        auto cycling = self->cycle();
        co_await std::move(cycling);
      } catch (const std::exception& e) {
        logger().error("Error in session monitoring: {}", e.what());
        failed = true;
      }
      // One bad cycle delays the next by a minute more; it never ends the monitoring.
      if (failed && !co_await sleep_unless(self->stop_, std::chrono::seconds(60))) break;
    }
    self->monitor_done_.set();
  }

  asio::any_io_executor executor_;
  UserSessionOptions options_;
  std::shared_ptr<platforms::ipc::SecureIPCServer> server_;
  std::string connection_info_;
  json settings_ = json::object();
  std::map<std::string, Agent> agents_;
  mutable std::mutex published_lock_;
  std::map<std::string, std::shared_ptr<platforms::AgentProcess>> published_;  // under published_lock_
  std::map<std::string, Pending> pending_;
  std::uint64_t request_serial_ = 0;
  std::uint64_t launch_serial_ = 0;
  // WebRTC session id -> the user session whose user agent was asked to start it.
  std::map<std::string, std::string> webrtc_owners_;
  bool running_ = false;
  bool shutting_down_ = false;
  bool monitoring_ = false;
  AsyncEvent stop_;
  AsyncEvent monitor_done_;
};

}  // namespace

std::shared_ptr<RunningUserSessionService> make_user_session_service(asio::any_io_executor executor,
                                                                     UserSessionOptions options) {
  return std::make_shared<Service>(std::move(executor), std::move(options));
}

std::string server_url_of(const std::string& address) {
  if (address.empty()) return "http://localhost:3000";
  std::string url = address;
  if (url.starts_with("wss://")) url = "https://" + url.substr(6);
  else if (url.starts_with("ws://")) url = "http://" + url.substr(5);
  if (const auto ws = url.find("/ws"); ws != std::string::npos) url.erase(ws);
  for (std::size_t at; (at = url.find(":8000")) != std::string::npos;) url.replace(at, 5, ":3000");
  return url;
}

}  // namespace tamber::services

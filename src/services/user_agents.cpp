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
#include <set>
#include <mutex>

#include "platforms/abstract_platform.hpp"
#include "platforms/secure_ipc.hpp"
#include "services/user_agent_messages.hpp"
#include "services/user_session_service.hpp"
#include "support/base64.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "support/outside_json.hpp"

namespace tamber::services {
namespace {

namespace messages = user_agent_messages;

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

// The event for a user agent's answer: a call's result when the request came from a call, else a
// command's answer with the request's context.
events::Event answer_event(const json& context, const std::string& command, const std::string& session_id, json result) {
  const auto call_id = context.is_object() ? context.value("call_id", json()) : json();
  if (!call_id.is_null() && !(call_id.is_string() && call_id.get<std::string>().empty()))
    return events::CallAnswered{call_id, std::move(result)};
  return events::CommandAnswered{session_id, command, context, std::move(result)};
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
      if (!options_.platform) throw std::runtime_error("no platform to run user agents on");
      server_ = options_.platform->create_secure_ipc_server(executor_, options_.agent_id);
      std::weak_ptr<Service> weak = shared_from_this();
      connection_info_ = server_->start([weak](json message) -> awaitable<std::optional<json>> {
        if (auto self = weak.lock()) {
          auto handling = self->on_message(std::move(message));
          co_await std::move(handling);
        }
        co_return std::nullopt;
      });
      server_->set_clients_listener([weak] {
        if (auto self = weak.lock()) self->publish();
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
    if (server_) server_->forget_session(session_id);
    auto ending = end_process(process, options_.stop_grace);
    asio::co_spawn(executor_, std::move(ending), asio::detached);
  }

  awaitable<void> launch_missing_user_agents() override {
    auto listing = active_sessions();
    const auto sessions = co_await std::move(listing);
    if (!sessions) {
      logger().warn("The user sessions could not be listed; no user agent is launched now");
      co_return;
    }
    last_sessions_ = *sessions;
    for (const auto& session : *sessions) {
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
    bool registered = false;
    {
      std::lock_guard guard(published_lock_);
      auto it = published_.find(session_id);
      if (it == published_.end()) return std::nullopt;
      process = it->second;
      registered = registered_.count(session_id) > 0;
    }
    // Alive is what the channel says: a process that runs but never registered (or has lost its
    // link) serves nobody.
    return AgentState{process->pid(), process->running() && registered, registered};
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
    if (command == "webrtc_get_monitors") asked(webrtc_monitor_requests_, session_id);
    return server_->send_to_session(session_id, json{{"type", "command"}, {"command", command}, {"data", std::move(data)}});
  }

  void request_monitors(const std::string& session_id) override {
    std::weak_ptr<Service> weak = shared_from_this();
    asio::post(executor_, [weak, session_id] {
      auto self = weak.lock();
      if (!self || !self->server_ || !self->agents_.count(session_id)) return;
      if (self->server_->send_to_session(session_id, get_monitors_command(session_id)))
        asked(self->monitor_requests_, session_id);
      logger().debug("Requested monitor info from user agent for session {}", session_id);
    });
  }

 private:
  // Requests a session was sent that its user agent answers with an event of its own (a monitor
  // list): an answer is relayed only while one is outstanding. A few may wait at once.
  using Outstanding = std::map<std::string, int>;
  static void asked(Outstanding& table, const std::string& session_id) {
    auto& n = table[session_id];
    n = std::min(n + 1, 8);
  }
  static bool answered(Outstanding& table, const std::string& session_id) {
    auto it = table.find(session_id);
    if (it == table.end()) return false;
    if (--it->second == 0) table.erase(it);
    return true;
  }

  struct Agent {
    platforms::UserSession session;
    std::shared_ptr<platforms::AgentProcess> process;
    std::uint64_t launched = 0;  // launch order
    std::chrono::steady_clock::time_point at;
  };

  // The table as other threads may read it, renewed on the loop after every change.
  void publish() {
    std::map<std::string, std::shared_ptr<platforms::AgentProcess>> now;
    for (const auto& [id, agent] : agents_) now.emplace(id, agent.process);
    std::set<std::string> registered;
    if (server_)
      for (auto& id : server_->client_ids()) registered.insert(std::move(id));
    std::lock_guard guard(published_lock_);
    published_ = std::move(now);
    registered_ = std::move(registered);
  }
  struct Pending {
    std::string session_id;
    std::string command;
    json context;
    std::shared_ptr<asio::steady_timer> timer;
    std::string parts_text;  // a large answer's parts so far
    std::size_t parts = 0;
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
    json failed = failed_result(reason);
    auto sending = answer(std::move(request), std::move(failed));
    asio::co_spawn(executor_, std::move(sending), asio::detached);
  }

  void forget_webrtc_of(const std::string& session_id) {
    std::erase_if(webrtc_owners_, [&](const auto& entry) { return entry.second == session_id; });
    monitor_requests_.erase(session_id);
    webrtc_monitor_requests_.erase(session_id);
  }

  void fail_requests_of(const std::string& session_id, const std::string& reason) {
    std::vector<std::string> ids;
    for (const auto& [id, request] : pending_)
      if (request.session_id == session_id) ids.push_back(id);
    for (const auto& id : ids) fail_request(id, reason);
  }

  awaitable<bool> report(events::Event event) {
    if (!options_.report) co_return false;
    try {
      auto reporting = options_.report(std::move(event));
      co_return co_await std::move(reporting);
    } catch (const std::exception& e) {
      logger().warn("Failed to relay message to websocket: {}", e.what());
      co_return false;
    }
  }

  awaitable<void> answer(Pending request, json result) {
    const auto command = request.command;
    events::Event event = answer_event(request.context, request.command, request.session_id, std::move(result));
    auto reporting = report(std::move(event));
    if (co_await std::move(reporting)) logger().info("Relayed command response to server for command: {}", command);
    else logger().warn("Failed to relay command response to server - no active websocket connection");
  }

  // Every message of a registered user agent: read once into its type, then handled by the
  // one handler of that type (the compiler holds that every type has one).
  awaitable<void> on_message(json message) {
    const auto session_id = args::text_or_empty(message, "session_id");
    const auto type = args::text_or_empty(message, "type");
    logger().info("User agent {} message: type={}, command={}, data_keys={}", session_id, type,
                  args::text_of(message.value("command", json())), wire::dumps(args::data_keys(message)));
    try {
      auto handling = dispatch(shared_from_this(), session_id, messages::read(message));
      co_await std::move(handling);
    } catch (const std::exception& e) {
      logger().error("Error handling user agent message from {}: {}", session_id, e.what());
    }
  }

  // A plain function: the visiting lambda is made here, not in a coroutine's frame (GCC 12).
  static awaitable<void> dispatch(std::shared_ptr<Service> self, std::string sender, messages::Message message) {
    return std::visit([&self, &sender](auto& typed) { return handle(self, sender, std::move(typed)); }, message);
  }

  static awaitable<void> handle(std::shared_ptr<Service>, std::string sender, messages::Unknown m) {
    logger().warn("Unknown message type from user agent {}: {}", sender, m.type);
    co_return;
  }

  static awaitable<void> handle(std::shared_ptr<Service>, std::string sender, messages::Malformed m) {
    logger().warn("Dropped a malformed {} message from user agent {}: {}", m.type, sender, m.why);
    co_return;
  }

  static awaitable<void> handle(std::shared_ptr<Service>, std::string sender, messages::CommandNote m) {
    logger().info("User agent {} executing command: {}", sender, m.command);
    co_return;
  }

  // The pieces of a result too large for one frame, kept with the request they answer; a part
  // out of order or past the limit drops what was gathered (the whole answer then fails).
  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::CommandResponsePart m) {
    auto it = self->pending_.find(m.request_id);
    if (it == self->pending_.end() || it->second.session_id != sender) {
      logger().warn("Dropped a part of a command response from user agent {} that answers no request sent to it", sender);
      co_return;
    }
    auto& request = it->second;
    if (m.index != request.parts || request.parts_text.size() + m.data.size() > platforms::ipc::MAX_RELAYED_RESULT) {
      logger().warn("Dropped an out-of-order or oversized command response from user agent {}", sender);
      request.parts = SIZE_MAX;
      request.parts_text.clear();
      request.parts_text.shrink_to_fit();
      co_return;
    }
    request.parts_text += m.data;
    ++request.parts;
  }

  // The result of a response: carried whole, or joined from its parts and read back.
  static std::optional<json> response_result(messages::CommandResponse& m, std::string& parts_text, std::size_t parts) {
    if (m.result) return std::move(*m.result);
    if (m.result_parts != parts) return std::nullopt;
    try {
      auto result = wire::parse_outside(parts_text, platforms::ipc::MAX_RELAYED_RESULT);
      parts_text.clear();
      if (result.is_object()) return result;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::CommandResponse m) {
    auto it = self->pending_.find(m.request_id);
    if (it == self->pending_.end() || it->second.session_id != sender) {
      logger().warn("Dropped a command response from user agent {} that answers no request sent to it", sender);
      co_return;
    }
    auto request = std::move(it->second);
    self->pending_.erase(it);
    request.timer->cancel();
    auto result = response_result(m, request.parts_text, request.parts);
    if (!result) {
      logger().warn("The command response from user agent {} could not be read", sender);
      result = failed_result("The user agent's answer could not be read");
    }
    logger().info("Received command response from user agent {}: command={}, exit_code={}", sender, m.command,
                  result->contains("exit_code") ? wire::dumps((*result)["exit_code"]) : "N/A");
    auto answering = self->answer(std::move(request), std::move(*result));
    co_await std::move(answering);
  }

  // What reaches the server is rebuilt from the sender's own session and the fields that were
  // read, and only as the answer to what this service asked that session.
  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::WebrtcMonitors m) {
    if (!answered(self->webrtc_monitor_requests_, sender)) {
      logger().warn("[WEBRTC] Dropped a monitor list from user agent {} that was not asked for", sender);
      co_return;
    }
    events::Event event = events::MonitorsForWebrtc{messages::records(m.monitors, true)};
    auto relaying = self->report(std::move(event));
    if (co_await std::move(relaying)) logger().info("[WEBRTC] Sent monitor list response directly to current websocket");
    else logger().warn("[WEBRTC] Failed to send monitor list response - no active websocket connection");
  }

  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::WebrtcOffer m) {
    // An offer is relayed only from the user agent that was asked for that WebRTC session.
    auto owner = self->webrtc_owners_.find(m.webrtc_session_id);
    if (owner == self->webrtc_owners_.end() || owner->second != sender) {
      logger().warn("[WEBRTC] Dropped an offer from user agent {} for a WebRTC session it was not asked to start", sender);
      co_return;
    }
    events::Event event = events::OfferReady{m.webrtc_session_id, m.type, m.sdp};
    auto relaying = self->report(std::move(event));
    if (co_await std::move(relaying)) logger().info("[WEBRTC] Sent session offer response directly to current websocket");
    else logger().warn("[WEBRTC] Failed to send session offer response - no active websocket connection");
  }

  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::WebrtcStopped m) {
    logger().debug("WebRTC event for session {}: session_stopped", sender);
    // A session its user agent stopped (by itself, or told to) may not be offered again.
    auto owner = self->webrtc_owners_.find(m.webrtc_session_id);
    if (owner != self->webrtc_owners_.end() && owner->second == sender) self->webrtc_owners_.erase(owner);
    co_return;
  }

  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::WebrtcError) {
    logger().debug("WebRTC event for session {}: error", sender);
    answered(self->webrtc_monitor_requests_, sender);
    co_return;
  }

  // Of what a user agent may pass through to the server, only its own monitor list, asked for
  // by this service, as its own session's.
  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::MonitorList m) {
    if (!answered(self->monitor_requests_, sender)) {
      logger().warn("Refused to relay a monitor list from user agent {}: it was not asked for", sender);
      co_return;
    }
    events::Event event = events::SessionMonitors{sender, messages::records(m.monitors, false)};
    auto relaying = self->report(std::move(event));
    if (co_await std::move(relaying)) logger().debug("Relayed message to websocket: monitor_list");
    else logger().debug("No websocket connection available for relay");
  }

  // A user agent may ask for the monitors of its own session only: another session's would
  // reach the server under its name.
  static awaitable<void> handle(std::shared_ptr<Service> self, std::string sender, messages::GetMonitors m) {
    if (m.target_session_id.empty()) {
      logger().error("No target_session_id specified in get_monitors request");
    } else if (m.target_session_id != sender) {
      logger().warn("Refused a get_monitors request from user agent {} for session {}", sender, m.target_session_id);
    } else if (!self->server_->has_client(sender)) {
      logger().error("User agent for session {} not connected", sender);
    } else {
      if (self->server_->send_to_session(sender, get_monitors_command(sender))) asked(self->monitor_requests_, sender);
      logger().info("Forwarded get_monitors request to user agent {}", sender);
    }
    co_return;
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

  // nullopt when the platform could not list them all.
  awaitable<std::optional<std::vector<platforms::UserSession>>> active_sessions() {
    auto* platform = options_.platform;
    auto sessions = co_await run_blocking([platform] { return platform->read_user_sessions(false); });
    if (sessions) std::erase_if(*sessions, [](const platforms::UserSession& s) { return !s.is_active; });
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
  static awaitable<std::unique_ptr<platforms::AgentProcess>> launch_blocking(platforms::AbstractPlatform* platform,
                                                                            platforms::UserSession session,
                                                                            std::string info, std::string secret) {
    return run_blocking([platform, session = std::move(session), info = std::move(info), secret = std::move(secret)] {
      return platform->launch_user_agent(session, info, secret);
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
      logger().debug("Creating service config with configuration_settings: {}", wire::dumps(settings_));
      auto secret = server_->offer_config(session.session_id, service_config(session, key));
      auto launching = launch_blocking(options_.platform, session, connection_info_, secret);
      auto process = co_await std::move(launching);
      if (!process) {
        server_->forget_session(session.session_id);
        logger().warn("Failed to launch user agent for session: {}", session.session_name);
        co_return false;
      }
      server_->bind_config(secret, process->pid());
      logger().info("Launched user agent for session {} with PID {}", session.session_id, process->pid());
      agents_[session.session_id] = Agent{session, std::move(process), ++launch_serial_, std::chrono::steady_clock::now()};
      publish();
      co_return true;
    } catch (const std::exception& e) {
      logger().error("Error launching user agent for session {}: {}", session.session_name, e.what());
      co_return false;
    }
  }

  awaitable<void> cycle() {
    auto listing = active_sessions();
    auto sessions = co_await std::move(listing);
    // A listing that failed says nothing about the sessions: the last whole one stands.
    if (sessions) last_sessions_ = std::move(*sessions);
    else logger().warn("The user sessions could not be listed; keeping the last listing of {} sessions", last_sessions_.size());
    std::map<std::string, platforms::UserSession> active;
    for (const auto& s : last_sessions_) active.emplace(s.session_id, s);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> silent;
    for (auto it = agents_.begin(); it != agents_.end();) {
      if (it->second.process->running()) {
        // One that has not reached the channel in time (stuck before it could register, or cut
        // off) is no user agent: it is ended and replaced.
        if (!server_->has_client(it->first) && now - it->second.at >= options_.registration_limit) silent.push_back(it->first);
        ++it;
        continue;
      }
      logger().info("Removed dead user agent for session {}", it->first);
      const auto id = it->first;
      it = agents_.erase(it);
      server_->forget_session(id);
      publish();
      fail_requests_of(id, "The user agent ended");
      forget_webrtc_of(id);
    }
    for (const auto& id : silent) {
      logger().warn("The user agent for session {} has not registered on the local channel: ending it", id);
      auto ending = shutdown_user_agent(id);
      co_await std::move(ending);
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
  std::vector<platforms::UserSession> last_sessions_;
  mutable std::mutex published_lock_;
  std::map<std::string, std::shared_ptr<platforms::AgentProcess>> published_;  // under published_lock_
  std::set<std::string> registered_;  // sessions whose user agent is on the channel, under published_lock_
  std::map<std::string, Pending> pending_;
  std::uint64_t request_serial_ = 0;
  std::uint64_t launch_serial_ = 0;
  // WebRTC session id -> the user session whose user agent was asked to start it.
  std::map<std::string, std::string> webrtc_owners_;
  Outstanding monitor_requests_;         // get_monitors sent, monitor_list not yet relayed
  Outstanding webrtc_monitor_requests_;  // webrtc_get_monitors sent, monitors_list not yet relayed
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
  // Read as an address: only its scheme, its port 8000 and a path from "/ws" on are changed.
  const auto url = Url::parse(address);
  if (!url) return "";
  const std::string scheme = url->scheme == "wss" ? "https" : url->scheme == "ws" ? "http" : url->scheme;
  const bool v6 = url->host.find(':') != std::string::npos;
  const std::string port = url->port == "8000" ? "3000" : url->port;
  const bool default_port = port == (scheme == "https" ? "443" : "80");
  std::string path = url->target.substr(0, url->target.find('?'));
  if (const auto ws = path.find("/ws"); ws != std::string::npos) path.erase(ws);
  if (path == "/") path.clear();
  return scheme + "://" + (v6 ? "[" + url->host + "]" : url->host) + (default_port ? "" : ":" + port) + path;
}

}  // namespace tamber::services

#include "platforms/ipc_protocol.hpp"

#include <boost/asio/detached.hpp>
#include <fmt/ranges.h>

#include <deque>
#include <vector>

#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::platforms::ipc {
namespace {

spdlog::logger& logger() { return log::channel("platforms.ipc_protocol"); }

// Replies are built in plain functions: literal JSON inside a coroutine frame trips GCC 12
// (support/async.hpp).
json status_reply(const char* type) { return json{{"type", type}, {"status", "success"}}; }
json config_reply(const std::variant<json, PendingConfigs::Refusal>& outcome) {
  if (const auto* config = std::get_if<json>(&outcome))
    return json{{"type", "config_response"}, {"success", true}, {"config", *config}};
  return json{{"type", "config_response"}, {"success", false}, {"error", "Config not found"}};
}
const char* refusal_text(PendingConfigs::Refusal refusal) {
  switch (refusal) {
    case PendingConfigs::Refusal::unknown: return "unknown or already used";
    case PendingConfigs::Refusal::expired: return "expired";
    case PendingConfigs::Refusal::wrong_user: return "shown by another user than the session's, now void";
    case PendingConfigs::Refusal::wrong_process: return "shown by another process than the one launched with it, now void";
  }
  return "refused";
}
json register_request(json session) { return json{{"type", "register"}, {"session", std::move(session)}}; }
json get_config_request(const std::string& secret) { return json{{"type", "get_config"}, {"config_uuid", secret}}; }

}  // namespace

// One peer of the server, with the queue that keeps its frames whole and in order.
struct ServerConnection : std::enable_shared_from_this<ServerConnection> {
  ServerConnection(std::unique_ptr<PeerStream> s, asio::any_io_executor ex) : stream(std::move(s)), executor(std::move(ex)) {}
  std::unique_ptr<PeerStream> stream;
  asio::any_io_executor executor;
  PeerCredentials peer;
  std::optional<std::string> client_id;
  std::optional<crypto::Fernet> key;
  json session;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  bool writing = false;
  bool close_when_flushed = false;
  bool closed = false;

  std::string label() const {
    return client_id ? "session " + *client_id : "peer pid " + std::to_string(peer.pid);
  }

  void close() {
    if (closed) return;
    closed = true;
    stream->close();
  }

  // Never waits: a peer that does not read fills its queue and loses its connection, the
  // loop goes on.
  bool push(std::string frame) {
    if (closed) return false;
    if (!queue.empty() && queued + frame.size() > MAX_QUEUED_BYTES) {
      logger().warn("IPC peer ({}) is not reading: {} bytes wait for it; closing its connection", label(), queued);
      close();
      return false;
    }
    queued += frame.size();
    queue.push_back(std::move(frame));
    if (!writing) {
      writing = true;
      auto self = shared_from_this();
      asio::co_spawn(executor, drain(std::move(self)), asio::detached);
    }
    return true;
  }

  static awaitable<void> drain(std::shared_ptr<ServerConnection> self) {
    while (!self->queue.empty() && !self->closed) {
      std::string failure;
      try {
        auto writing = self->stream->write(self->queue.front());
        co_await std::move(writing);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        logger().warn("Failed to send message to {}: {}", self->label(), failure);
        self->close();
        break;
      }
      self->queued -= self->queue.front().size();
      self->queue.pop_front();
    }
    self->writing = false;
    if (self->close_when_flushed) self->close();
  }
};

ProtocolServer::ProtocolServer(asio::any_io_executor executor, std::string platform_name, ServerLimits limits)
    : executor_(std::move(executor)),
      platform_name_(std::move(platform_name)),
      limits_(limits),
      pending_(limits.config_lifetime) {}

ProtocolServer::~ProtocolServer() = default;

std::string ProtocolServer::admit_session(const std::string& session_id, subprocess::UserId uid) {
  return keys_.admit(session_id, uid);
}

std::string ProtocolServer::offer_config(const std::string& session_id, json service_config) {
  const auto* entry = keys_.find(session_id);
  if (!entry) throw std::logic_error("offer_config for a session that was not admitted: " + session_id);
  return pending_.offer(session_id, entry->uid, std::move(service_config), PendingConfigs::Clock::now());
}

void ProtocolServer::bind_config(const std::string& secret, subprocess::ProcessId pid) { pending_.bind(secret, pid); }

bool ProtocolServer::send_to_session(const std::string& session_id, const json& message) {
  auto it = clients_.find(session_id);
  if (it == clients_.end()) {
    logger().warn("Session {} not found for message sending", session_id);
    logger().warn("Registered IPC clients: {}", fmt::join(client_ids(), ", "));
    return false;
  }
  return send_encrypted(*it->second, message, "Failed to send message to session " + session_id);
}

std::vector<std::string> ProtocolServer::client_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, connection] : clients_) ids.push_back(id);
  return ids;
}

bool ProtocolServer::has_client(const std::string& session_id) const { return clients_.count(session_id) > 0; }

std::optional<json> ProtocolServer::client_session(const std::string& session_id) const {
  auto it = clients_.find(session_id);
  if (it == clients_.end()) return std::nullopt;
  return it->second->session;
}

void ProtocolServer::set_clients_listener(std::function<void()> listener) { on_clients_changed_ = std::move(listener); }

void ProtocolServer::forget_session(const std::string& session_id) {
  keys_.forget(session_id);
  pending_.forget_session(session_id);
}

void ProtocolServer::close_all() {
  for (auto& [serial, weak] : live_)
    if (auto connection = weak.lock()) connection->close();
  live_.clear();
  clients_.clear();
}

// What peers that never registered do is logged as a warning ten times a minute at most, then
// at debug: any local user can make such peers by the thousand.
spdlog::level::level_enum ProtocolServer::peer_level(const ServerConnection& connection) {
  if (connection.client_id) return spdlog::level::warn;
  const auto now = std::chrono::steady_clock::now();
  if (now - quiet_window_ > std::chrono::minutes(1)) {
    quiet_window_ = now;
    quiet_count_ = 0;
  }
  return ++quiet_count_ <= 10 ? spdlog::level::warn : spdlog::level::debug;
}

// Whether a peer of this user may open one more connection. Refusals are logged once until
// that user is back under the cap (a flood must not become a flood of log lines).
bool ProtocolServer::admit(const PeerCredentials& peer) {
  if (live_.size() >= MAX_CONNECTIONS) {
    if (!full_logged_) logger().warn("Refusing IPC connections: {} are open already", live_.size());
    full_logged_ = true;
    return false;
  }
  full_logged_ = false;
  auto& count = per_user_[peer.uid];
  if (count >= MAX_CONNECTIONS_PER_USER) {
    if (!capped_users_.count(peer.uid)) logger().warn("Refusing IPC connections from uid {}: {} are open already", peer.uid, count);
    capped_users_.insert(peer.uid);
    return false;
  }
  capped_users_.erase(peer.uid);
  ++count;
  return true;
}

void ProtocolServer::release(const PeerCredentials& peer) {
  auto it = per_user_.find(peer.uid);
  if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
}

void ProtocolServer::serve(std::unique_ptr<PeerStream> stream, const PeerCredentials& peer) {
  auto connection = std::make_shared<ServerConnection>(std::move(stream), executor_);
  connection->peer = peer;
  const auto serial = ++serials_;
  live_[serial] = connection;
  auto self = shared_from_this();
  asio::co_spawn(executor_, close_unless_registered(self, connection), asio::detached);
  asio::co_spawn(executor_, serve_connection(std::move(self), std::move(connection), serial), asio::detached);
}

awaitable<void> ProtocolServer::close_unless_registered(std::weak_ptr<ProtocolServer> weak_server,
                                                        std::weak_ptr<ServerConnection> weak) {
  std::chrono::steady_clock::duration limit{};
  if (auto server = weak_server.lock()) limit = server->limits_.registration_deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  auto connection = weak.lock();
  auto server = weak_server.lock();
  if (!connection || !server || connection->client_id || connection->closed) co_return;
  logger().log(server->peer_level(*connection), "Closed an IPC connection that did not register in time (uid {}, pid {})",
               connection->peer.uid, connection->peer.pid);
  connection->close();
}

awaitable<void> ProtocolServer::serve_connection(std::shared_ptr<ProtocolServer> self,
                                                 std::shared_ptr<ServerConnection> connection, std::uint64_t serial) {
  // Small until the peer has registered: what an unregistered peer can make the service hold
  // is a few kilobytes.
  FrameDecoder decoder(MAX_UNREGISTERED_FRAME);
  std::vector<char> buffer(MAX_UNREGISTERED_FRAME);
  try {
    bool keep = true;
    while (keep && !connection->closed) {
      while (keep) {
        auto payload = decoder.next();
        if (!payload) break;
        auto handling = self->handle_frame(*connection, std::move(*payload));
        keep = co_await std::move(handling);
        if (connection->client_id && buffer.size() < 64 * 1024) {
          decoder.set_limit(MAX_SERVER_FRAME);
          buffer.resize(64 * 1024);
        }
      }
      if (!keep || connection->closed) break;
      std::size_t n = 0;
      try {
        auto reading = connection->stream->read_some(std::span<char>(buffer));
        n = co_await std::move(reading);
      } catch (const std::exception&) {
        logger().debug("Client disconnected");
        break;
      }
      decoder.feed(std::string_view(buffer.data(), n));
    }
  } catch (const FrameTooLarge&) {
    logger().log(self->peer_level(*connection), "Message too large, disconnecting client ({})", connection->label());
  } catch (const std::exception& e) {
    logger().error("Error handling client: {}", e.what());
  }
  self->live_.erase(serial);
  self->release(connection->peer);
  if (connection->client_id) {
    auto it = self->clients_.find(*connection->client_id);
    if (it != self->clients_.end() && it->second == connection) {
      self->clients_.erase(it);
      logger().info("Unregistered client session: {}", *connection->client_id);
      if (self->on_clients_changed_) self->on_clients_changed_();
    }
  }
  // A reply still queued (the bootstrap's) goes out before the stream closes.
  if (connection->writing) connection->close_when_flushed = true;
  else connection->close();
}

bool ProtocolServer::send_encrypted(ServerConnection& connection, const json& message, const std::string& failure) {
  if (!connection.key) return false;
  auto token = connection.key->encrypt(wire::dumps(message));
  if (token.size() > MAX_CLIENT_FRAME) {
    logger().error("{}: {} bytes are more than a user agent reads in one frame", failure, token.size());
    return false;
  }
  return connection.push(encode_frame(token));
}

// False ends the connection.
awaitable<bool> ProtocolServer::handle_frame(ServerConnection& connection, std::string payload) {
  if (auto plain = parse_plain(payload)) {
    auto handling = handle_plain(connection, std::move(*plain));
    co_return co_await std::move(handling);
  }

  std::optional<json> message;
  if (connection.key) {
    message = open_token(*connection.key, payload);
  } else if (auto opened = keys_.open_for(connection.peer.uid, payload)) {
    // Before registration, the key a token opens with names the session it speaks for.
    message = std::move(opened->second);
    if (args::text_or_empty(*message, "type") == "register") co_return register_client(connection, opened->first, *message);
  }
  if (!message) {
    logger().log(connection.client_id ? spdlog::level::err : peer_level(connection),
                 "Error handling client message: neither JSON nor a token of this peer's session ({}, uid {})",
                 connection.label(), connection.peer.uid);
    co_return false;
  }
  if (!connection.client_id) {
    logger().debug("Ignored a {} message on an unregistered connection", args::text_or_empty(*message, "type"));
    co_return true;
  }
  const auto type = args::text_or_empty(*message, "type");
  if (type == "update_session") co_return update_session(connection, *message);
  if (type == "get_config") {
    auto reply = take_config(connection, *message);
    send_encrypted(connection, reply, "Failed to send encrypted response");
    co_return true;
  }
  const auto command = message->contains("command") ? args::text_or_empty(*message, "command") : std::string("N/A");
  logger().info("IPC command from user agent {}: type={}, command={}", *connection.client_id, type, command);
  (*message)["session_id"] = *connection.client_id;
  std::optional<json> reply;
  try {
    auto handling = handler_(std::move(*message));
    reply = co_await std::move(handling);
  } catch (const std::exception& e) {
    logger().error("Error handling client message: {}", e.what());
  }
  if (reply) {
    logger().debug("IPC response to user agent {}: {}", *connection.client_id, args::text_or_empty(*reply, "type"));
    send_encrypted(connection, *reply, "Failed to send encrypted response");
  }
  co_return true;
}

awaitable<bool> ProtocolServer::handle_plain(ServerConnection& connection, json message) {
  const auto type = args::text_or_empty(message, "type");
  if (type != "get_config") {
    logger().log(peer_level(connection), "Refused an unencrypted {} message from {} (uid {}): only get_config may come unencrypted",
                 type.empty() ? "untyped" : type, connection.label(), connection.peer.uid);
    co_return false;
  }
  logger().debug("Received unencrypted get_config request");
  // A user agent can ask before the launch that started it has named its process: the answer
  // waits for that (a moment), never goes to an unnamed process.
  const auto secret = args::text_or_empty(message, "config_uuid");
  asio::steady_timer tick(executor_);
  for (int waited = 0; pending_.awaiting_process(secret) && waited < 250 && !connection.closed; ++waited) {
    tick.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  auto reply = take_config(connection, message);
  connection.push(encode_frame(wire::dumps(reply)));
  logger().debug("Sent unencrypted config response");
  co_return false;
}

json ProtocolServer::take_config(const ServerConnection& connection, const json& message) {
  auto outcome = pending_.take(args::text_or_empty(message, "config_uuid"), connection.peer.uid, PendingConfigs::Clock::now(),
                               connection.peer.pid ? std::optional(connection.peer.pid) : std::nullopt);
  // The secret is a credential: it is never logged.
  if (const auto* refusal = std::get_if<PendingConfigs::Refusal>(&outcome))
    logger().warn("Config not found for a bootstrap request from uid {} (pid {}): its secret is {}", connection.peer.uid,
                  connection.peer.pid, refusal_text(*refusal));
  return config_reply(outcome);
}

bool ProtocolServer::register_client(ServerConnection& connection, const std::string& key_session, const json& message) {
  const auto session = message.find("session");
  const auto claimed = session != message.end() && session->is_object() ? args::text_or_empty(*session, "session_id") : "";
  if (claimed.empty()) {
    logger().warn("A register message without a session id got no reply");
    return true;
  }
  if (claimed != key_session) {
    logger().warn("Refused registration of session {} from uid {} (pid {}): its key is session {}'s", claimed,
                  connection.peer.uid, connection.peer.pid, key_session);
    return false;
  }
  connection.client_id = claimed;
  connection.key = keys_.find(claimed)->key;
  connection.session = *session;
  clients_[claimed] = connection.shared_from_this();
  logger().info("Registered client session: {}", claimed);
  if (on_clients_changed_) on_clients_changed_();
  // Queued before anything else can be: `registered` is the first frame the client reads.
  send_encrypted(connection, status_reply("registered"), "Failed to send encrypted response");
  return true;
}

bool ProtocolServer::update_session(ServerConnection& connection, const json& message) {
  const auto old_id = args::text_or_empty(message, "old_session_id");
  const auto new_id = args::text_or_empty(message, "new_session_id");
  const auto* target = keys_.find(new_id);
  // Moving to another session is allowed only into one admitted for the same user.
  if (old_id.empty() || new_id.empty() || old_id != *connection.client_id || !target || target->uid != connection.peer.uid) {
    logger().warn("Refused update_session from {} to {}", *connection.client_id, new_id.empty() ? "?" : new_id);
    return true;
  }
  auto it = clients_.find(old_id);
  if (it != clients_.end() && it->second.get() == &connection) clients_.erase(it);
  connection.client_id = new_id;
  connection.session = message.contains("session") ? message["session"] : json();
  clients_[new_id] = connection.shared_from_this();
  logger().info("Updated client session: {} -> {}", old_id, new_id);
  if (on_clients_changed_) on_clients_changed_();
  send_encrypted(connection, status_reply("session_updated"), "Failed to send encrypted response");
  return true;
}

// ---------------------------------------------------------------------------------------------
// The client

struct ProtocolClient::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<json> reply;
};

ProtocolClient::ProtocolClient(asio::any_io_executor executor, std::string platform_name)
    : executor_(std::move(executor)), platform_name_(std::move(platform_name)), closed_(executor_) {}

awaitable<bool> ProtocolClient::connect(std::string connection_info, std::string key, json session) {
  try {
    auto info = parse_connection_info(connection_info);
    key_ = crypto::Fernet::from_key(key);
    if (!key_) throw std::runtime_error("the key is not a Fernet key");
    auto opening = open(std::move(info));
    stream_ = co_await std::move(opening);
    open_ = true;
    auto self = shared_from_this();
    asio::co_spawn(executor_, read_loop(std::move(self)), asio::detached);
    auto request = register_request(std::move(session));
    auto requesting = send_request(std::move(request));
    auto reply = co_await std::move(requesting);
    if (reply && args::text_or_empty(*reply, "type") == "registered") co_return true;
    logger().error("Registration failed: {}", reply ? wire::dumps(*reply) : std::string("None"));
  } catch (const std::exception& e) {
    logger().error("Failed to connect to {} IPC server: {}", platform_name_, e.what());
  }
  co_return false;
}

awaitable<void> ProtocolClient::send_message(json message) {
  auto sending = send_text(wire::dumps(message));
  co_await std::move(sending);
}

awaitable<void> ProtocolClient::send_text(std::string text, std::optional<bool>) {
  if (!stream_ || !open_ || !key_) throw std::runtime_error("Not connected to server");
  const auto token = key_->encrypt(text);
  // Refused here, where the sender learns of it, rather than by the service closing the link.
  if (token.size() > MAX_SERVER_FRAME) {
    const auto reason =
        fmt::format("message too large for the service: {} bytes of JSON, at most {}", text.size(), MAX_SERVER_JSON);
    logger().error("Failed to send message: {}", reason);
    throw std::length_error(reason);
  }
  const auto frame = encode_frame(token);
  co_await write_lock_.lock();
  std::string failure;
  try {
    auto writing = stream_->write(frame);
    co_await std::move(writing);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  write_lock_.unlock();
  if (!failure.empty()) {
    logger().error("Failed to send message: {}", failure);
    throw std::runtime_error(failure);
  }
}

bool ProtocolClient::is_open() const { return stream_ && open_ && !closed_.is_set(); }

awaitable<std::optional<json>> ProtocolClient::send_request(json message) {
  if (!stream_ || !key_) throw std::runtime_error("Not connected to server");
  auto pending = std::make_shared<Pending>(executor_);
  pending_ = pending;
  try {
    auto sending = send_message(std::move(message));
    co_await std::move(sending);
    if (!pending->reply && !closed_.is_set()) {
      pending->timer.expires_after(REQUEST_TIMEOUT);
      boost::system::error_code ec;
      co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!pending->reply) logger().warn("Timeout waiting for IPC response");
    }
  } catch (const std::exception& e) {
    logger().error("Error during request/response: {}", e.what());
  }
  if (pending_ == pending) pending_.reset();
  co_return std::move(pending->reply);
}

void ProtocolClient::disconnect() {
  if (!stream_ || !open_) return;
  open_ = false;
  stream_->close();
  logger().info("Disconnected from {} secure IPC server", platform_name_);
}

awaitable<void> ProtocolClient::wait_closed() { co_await closed_.wait(); }

awaitable<void> ProtocolClient::read_loop(std::shared_ptr<ProtocolClient> self) {
  FrameDecoder decoder(MAX_CLIENT_FRAME);
  std::vector<char> buffer(64 * 1024);
  try {
    for (;;) {
      while (auto payload = decoder.next()) {
        auto message = open_token(*self->key_, *payload);
        if (!message) throw std::runtime_error("a frame that is not a token of this session's key");
        self->deliver(std::move(*message));
      }
      std::size_t n = 0;
      try {
        auto reading = self->stream_->read_some(std::span<char>(buffer));
        n = co_await std::move(reading);
      } catch (const std::exception&) {
        logger().debug("Server disconnected");
        break;
      }
      decoder.feed(std::string_view(buffer.data(), n));
    }
  } catch (const std::exception& e) {
    logger().error("Error reading message: {}", e.what());
  }
  self->closed_.set();
  if (self->pending_) self->pending_->timer.cancel();
}

void ProtocolClient::deliver(json message) {
  if (pending_ && !pending_->reply) {
    pending_->reply = std::move(message);
    pending_->timer.cancel();
    return;
  }
  if (!handler_) {
    logger().debug("No handler for an IPC message of type {}", args::text_or_empty(message, "type"));
    return;
  }
  try {
    handler_(std::move(message));
  } catch (const std::exception& e) {
    logger().error("Error in message handler: {}", e.what());
  }
}

awaitable<std::optional<json>> fetch_service_config_over(std::unique_ptr<PeerStream> stream, std::string secret) {
  const auto request = get_config_request(secret);
  const auto frame = encode_frame(wire::dumps(request));
  auto writing = stream->write(frame);
  co_await std::move(writing);
  FrameDecoder decoder(MAX_CLIENT_FRAME);
  std::vector<char> buffer(16 * 1024);
  std::optional<std::string> payload;
  while (!(payload = decoder.next())) {
    auto reading = stream->read_some(std::span<char>(buffer));
    const auto n = co_await std::move(reading);
    decoder.feed(std::string_view(buffer.data(), n));
  }
  stream->close();
  auto reply = parse_plain(*payload);
  if (!reply) throw std::runtime_error("the config response is not a JSON object");
  const auto success = reply->find("success");
  if (success != reply->end() && success->is_boolean() && success->get<bool>() && reply->contains("config"))
    co_return (*reply)["config"];
  auto error = args::text_or_empty(*reply, "error");
  logger().error("Failed to retrieve service config: {}", error.empty() ? "Unknown error" : error);
  co_return std::nullopt;
}

}  // namespace tamber::platforms::ipc

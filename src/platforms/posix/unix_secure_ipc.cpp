#include "platforms/posix/unix_secure_ipc.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>

#include "platforms/abstract_platform.hpp"
#include "support/async_mutex.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::platforms::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Endpoint = asio::local::stream_protocol::endpoint;

spdlog::logger& logger() { return log::channel("platforms.unix_secure_ipc"); }

PeerCredentials peer_of(int fd) {
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    throw std::system_error(errno, std::generic_category(), "reading the peer's credentials");
  return {cred.pid, cred.uid, cred.gid};
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0)
    throw std::system_error(errno, std::generic_category(), "reading the peer's credentials");
  return {0, uid, gid};
#endif
}

// Directories of earlier servers of this account that ended without removing them (killed):
// only ones that hold nothing but a socket nobody listens on any more are removed.
void remove_stale_endpoints(const std::string& base) {
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with("tb_")) continue;
    const std::string path = base + "/" + name;
    const std::string socket_path = path + "/ipc.sock";
    struct stat d {}, s {};
    if (::lstat(path.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != ::geteuid()) continue;
    if (::lstat(socket_path.c_str(), &s) != 0 || !S_ISSOCK(s.st_mode)) continue;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) continue;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
      ::close(probe);
      continue;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(probe);
    if (!refused) continue;
    ::unlink(socket_path.c_str());
    if (::rmdir(path.c_str()) == 0) logger().debug("Removed the endpoint of an earlier server: {}", path);
  }
  ::closedir(dir);
}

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

// One peer of the server, with the queue that keeps its frames whole and in order.
struct ServerConnection : std::enable_shared_from_this<ServerConnection> {
  explicit ServerConnection(Socket s) : socket(std::move(s)) {}
  Socket socket;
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
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_both, ec);
    socket.close(ec);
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
      asio::co_spawn(socket.get_executor(), drain(std::move(self)), asio::detached);
    }
    return true;
  }

  static awaitable<void> drain(std::shared_ptr<ServerConnection> self) {
    while (!self->queue.empty() && !self->closed) {
      boost::system::error_code ec;
      co_await asio::async_write(self->socket, asio::buffer(self->queue.front()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        logger().warn("Failed to send message to {}: {}", self->label(), ec.message());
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

class UnixServer final : public SecureIPCServer, public std::enable_shared_from_this<UnixServer> {
 public:
  UnixServer(asio::any_io_executor executor, std::string agent_id, UnixServerOptions options)
      : executor_(std::move(executor)),
        agent_id_(std::move(agent_id)),
        options_(std::move(options)),
        pending_(options_.config_lifetime) {}
  ~UnixServer() override { remove_endpoint(); }

  std::string start(MessageHandler handler) override {
    handler_ = std::move(handler);
    std::string base = options_.base_directory;
    if (base.empty()) {
      base = "/var/run";
      if (::access(base.c_str(), W_OK | X_OK) != 0) {
        logger().debug("Cannot write to {}, using temp directory instead", base);
        base = temp_directory();
      }
    }
    const bool root = ::geteuid() == 0;
    remove_stale_endpoints(base);
    const auto id = crypto::random_uuid();
    directory_ = base + "/tb_" + id;
    // A fresh name: mkdir fails rather than reuse anything that is already there.
    if (::mkdir(directory_.c_str(), 0700) != 0) {
      const int error = errno;
      directory_.clear();
      throw std::system_error(error, std::generic_category(), "creating the IPC directory under " + base);
    }
    if (root) ::chmod(directory_.c_str(), 0711);
    path_ = directory_ + "/ipc.sock";
    acceptor_.emplace(executor_);
    acceptor_->open();
    acceptor_->bind(Endpoint(path_));
    acceptor_->listen();
    if (root) {
      // Every session's user must reach the socket; what a peer may do is decided by its
      // credentials and keys once connected.
      ::chmod(path_.c_str(), 0666);
      logger().info("Set socket permissions for multi-user access (running as root)");
    } else {
      ::chmod(path_.c_str(), 0600);
      logger().info("Set socket permissions for owner-only access");
    }
    running_ = true;
    auto self = shared_from_this();
    asio::co_spawn(executor_, accept_loop(std::move(self)), asio::detached);
    logger().info("{} secure IPC server started on socket: {}", options_.platform_name, path_);
    ConnectionInfo info;
    info.type = "unix_socket";
    info.socket_path = path_;
    return info.to_text();
  }

  void stop() override {
    if (!running_) return;
    running_ = false;
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    for (auto& [serial, weak] : live_)
      if (auto connection = weak.lock()) connection->close();
    live_.clear();
    clients_.clear();
    remove_endpoint();
    logger().info("{} secure IPC server stopped", options_.platform_name);
  }

  std::string admit_session(const std::string& session_id, subprocess::UserId uid) override {
    return keys_.admit(session_id, uid);
  }

  std::string offer_config(const std::string& session_id, json service_config) override {
    const auto* entry = keys_.find(session_id);
    if (!entry) throw std::logic_error("offer_config for a session that was not admitted: " + session_id);
    return pending_.offer(session_id, entry->uid, std::move(service_config), PendingConfigs::Clock::now());
  }

  void bind_config(const std::string& secret, subprocess::ProcessId pid) override { pending_.bind(secret, pid); }

  bool send_to_session(const std::string& session_id, const json& message) override {
    auto it = clients_.find(session_id);
    if (it == clients_.end()) {
      logger().warn("Session {} not found for message sending", session_id);
      logger().warn("Registered IPC clients: {}", fmt::join(client_ids(), ", "));
      return false;
    }
    return send_encrypted(*it->second, message, "Failed to send message to session " + session_id);
  }

  std::vector<std::string> client_ids() const override {
    std::vector<std::string> ids;
    for (const auto& [id, connection] : clients_) ids.push_back(id);
    return ids;
  }

  bool has_client(const std::string& session_id) const override { return clients_.count(session_id) > 0; }

  void set_clients_listener(std::function<void()> listener) override { on_clients_changed_ = std::move(listener); }

  void forget_session(const std::string& session_id) override {
    keys_.forget(session_id);
    pending_.forget_session(session_id);
  }

  std::optional<json> client_session(const std::string& session_id) const override {
    auto it = clients_.find(session_id);
    if (it == clients_.end()) return std::nullopt;
    return it->second->session;
  }

 private:
  void remove_endpoint() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
    path_.clear();
    directory_.clear();
  }

  bool send_encrypted(ServerConnection& connection, const json& message, const std::string& failure) {
    if (!connection.key) return false;
    auto token = connection.key->encrypt(wire::dumps(message));
    if (token.size() > MAX_CLIENT_FRAME) {
      logger().error("{}: {} bytes are more than a user agent reads in one frame", failure, token.size());
      return false;
    }
    return connection.push(encode_frame(token));
  }

  // What peers that never registered do is logged as a warning ten times a minute at most, then
  // at debug: any local user can make such peers by the thousand.
  spdlog::level::level_enum peer_level(const ServerConnection& connection) {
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
  bool admit_peer(const PeerCredentials& peer) {
    if (live_.size() >= MAX_CONNECTIONS) {
      if (!full_logged_) logger().warn("Refusing IPC connections: {} are open already", live_.size());
      full_logged_ = true;
      return false;
    }
    full_logged_ = false;
    auto& count = per_user_[peer.uid];
    if (count >= MAX_CONNECTIONS_PER_USER) {
      if (!capped_users_.count(peer.uid))
        logger().warn("Refusing IPC connections from uid {}: {} are open already", peer.uid, count);
      capped_users_.insert(peer.uid);
      return false;
    }
    capped_users_.erase(peer.uid);
    ++count;
    return true;
  }

  void release_peer(const PeerCredentials& peer) {
    auto it = per_user_.find(peer.uid);
    if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
  }

  static awaitable<void> accept_loop(std::shared_ptr<UnixServer> self) {
    // After a failed accept (out of descriptors, above all) the loop waits before the next one,
    // longer while they keep failing, and says so once: it must not spin on an error that only
    // time can clear.
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer backoff(self->executor_);
    while (self->running_) {
      if (pause.count() > 0) {
        backoff.expires_after(pause);
        boost::system::error_code ignored;
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!self->running_) break;
      }
      boost::system::error_code ec;
      auto socket = co_await self->acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!self->running_ || ec == asio::error::operation_aborted) break;
        if (pause.count() == 0) logger().error("Error accepting an IPC connection: {} (retrying with a pause)", ec.message());
        pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(50)), std::chrono::seconds(2));
        continue;
      }
      if (pause.count() > 0) logger().info("Accepting IPC connections again");
      pause = std::chrono::milliseconds(0);
      PeerCredentials peer;
      try {
        peer = peer_of(socket.native_handle());
      } catch (const std::exception& e) {
        logger().error("Error handling client: {}", e.what());
        continue;
      }
      if (!self->admit_peer(peer)) continue;  // the socket closes as it goes
      auto connection = std::make_shared<ServerConnection>(std::move(socket));
      connection->peer = peer;
      const auto serial = ++self->serials_;
      self->live_[serial] = connection;
      asio::co_spawn(self->executor_, close_unless_registered(self, connection, self->options_.registration_deadline),
                     asio::detached);
      auto serving = serve(self, connection, serial);
      asio::co_spawn(self->executor_, std::move(serving), asio::detached);
    }
  }

  static awaitable<void> close_unless_registered(std::weak_ptr<UnixServer> weak_server, std::weak_ptr<ServerConnection> weak,
                                                 std::chrono::steady_clock::duration limit) {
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

  static awaitable<void> serve(std::shared_ptr<UnixServer> self, std::shared_ptr<ServerConnection> connection,
                               std::uint64_t serial) {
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
        boost::system::error_code ec;
        const auto n = co_await connection->socket.async_read_some(asio::buffer(buffer),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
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
    self->release_peer(connection->peer);
    if (connection->client_id) {
      auto it = self->clients_.find(*connection->client_id);
      if (it != self->clients_.end() && it->second == connection) {
        self->clients_.erase(it);
        logger().info("Unregistered client session: {}", *connection->client_id);
        if (self->on_clients_changed_) self->on_clients_changed_();
      }
    }
    // A reply still queued (the bootstrap's) goes out before the socket closes.
    if (connection->writing) connection->close_when_flushed = true;
    else connection->close();
  }

  // False ends the connection.
  awaitable<bool> handle_frame(ServerConnection& connection, std::string payload) {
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

  awaitable<bool> handle_plain(ServerConnection& connection, json message) {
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

  json take_config(const ServerConnection& connection, const json& message) {
    auto outcome = pending_.take(args::text_or_empty(message, "config_uuid"), connection.peer.uid, PendingConfigs::Clock::now(),
                                 connection.peer.pid ? std::optional(connection.peer.pid) : std::nullopt);
    // The secret is a credential: it is never logged.
    if (const auto* refusal = std::get_if<PendingConfigs::Refusal>(&outcome))
      logger().warn("Config not found for a bootstrap request from uid {} (pid {}): its secret is {}",
                       connection.peer.uid, connection.peer.pid, refusal_text(*refusal));
    return config_reply(outcome);
  }

  bool register_client(ServerConnection& connection, const std::string& key_session, const json& message) {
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

  bool update_session(ServerConnection& connection, const json& message) {
    const auto old_id = args::text_or_empty(message, "old_session_id");
    const auto new_id = args::text_or_empty(message, "new_session_id");
    const auto* target = keys_.find(new_id);
    // Moving to another session is allowed only into one admitted for the same user.
    if (old_id.empty() || new_id.empty() || old_id != *connection.client_id || !target ||
        target->uid != connection.peer.uid) {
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

  asio::any_io_executor executor_;
  std::string agent_id_;
  UnixServerOptions options_;
  MessageHandler handler_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
  bool running_ = false;
  std::string directory_;
  std::string path_;
  SessionKeys keys_;
  PendingConfigs pending_;
  std::map<std::string, std::shared_ptr<ServerConnection>> clients_;
  std::map<std::uint64_t, std::weak_ptr<ServerConnection>> live_;
  std::map<subprocess::UserId, std::size_t> per_user_;
  std::set<subprocess::UserId> capped_users_;
  bool full_logged_ = false;
  std::chrono::steady_clock::time_point quiet_window_;
  int quiet_count_ = 0;
  std::uint64_t serials_ = 0;
  std::function<void()> on_clients_changed_;
};

class UnixClient final : public SecureIPCClient, public std::enable_shared_from_this<UnixClient> {
 public:
  UnixClient(asio::any_io_executor executor, std::string platform_name)
      : executor_(std::move(executor)), platform_name_(std::move(platform_name)), closed_(executor_) {}

  awaitable<bool> connect(std::string connection_info, std::string key, json session) override {
    try {
      const auto info = parse_connection_info(connection_info);
      if (info.type != "unix_socket") throw std::runtime_error("Unknown connection type: " + info.type);
      key_ = crypto::Fernet::from_key(key);
      if (!key_) throw std::runtime_error("the key is not a Fernet key");
      auto opening = open(info.socket_path);
      socket_.emplace(co_await std::move(opening));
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

  awaitable<void> send_message(json message) override {
    auto sending = send_text(wire::dumps(message));
    co_await std::move(sending);
  }

  awaitable<void> send_text(std::string text, std::optional<bool> = std::nullopt) override {
    if (!socket_ || !socket_->is_open() || !key_) throw std::runtime_error("Not connected to server");
    const auto token = key_->encrypt(text);
    // Refused here, where the sender learns of it, rather than by the service closing the link.
    if (token.size() > MAX_SERVER_FRAME) {
      const auto reason = fmt::format("message too large for the service: {} bytes of JSON, at most {}", text.size(),
                                      MAX_SERVER_JSON);
      logger().error("Failed to send message: {}", reason);
      throw std::length_error(reason);
    }
    const auto frame = encode_frame(token);
    co_await write_lock_.lock();
    boost::system::error_code ec;
    co_await asio::async_write(*socket_, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    write_lock_.unlock();
    if (ec) {
      logger().error("Failed to send message: {}", ec.message());
      throw boost::system::system_error(ec);
    }
  }

  bool is_open() const override { return socket_ && socket_->is_open() && !closed_.is_set(); }

  awaitable<std::optional<json>> send_request(json message) override {
    if (!socket_ || !key_) throw std::runtime_error("Not connected to server");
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

  void set_message_handler(MessageHandler handler) override { handler_ = std::move(handler); }

  void disconnect() override {
    if (!socket_) return;
    boost::system::error_code ec;
    socket_->shutdown(Socket::shutdown_both, ec);
    socket_->close(ec);
    logger().info("Disconnected from {} secure IPC server", platform_name_);
  }

  awaitable<void> wait_closed() override { co_await closed_.wait(); }

 private:
  struct Pending {
    explicit Pending(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<json> reply;
  };

  awaitable<Socket> open(std::string path) {
    for (int attempt = 1;; ++attempt) {
      Socket socket(executor_);
      boost::system::error_code ec;
      co_await socket.async_connect(Endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return socket;
      const bool retry = ec == asio::error::connection_refused || ec == boost::system::errc::no_such_file_or_directory;
      if (!retry || attempt >= CONNECT_ATTEMPTS) throw boost::system::system_error(ec);
      asio::steady_timer pause(executor_, std::chrono::seconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  static awaitable<void> read_loop(std::shared_ptr<UnixClient> self) {
    FrameDecoder decoder(MAX_CLIENT_FRAME);
    std::vector<char> buffer(64 * 1024);
    try {
      for (;;) {
        while (auto payload = decoder.next()) {
          auto message = open_token(*self->key_, *payload);
          if (!message) throw std::runtime_error("a frame that is not a token of this session's key");
          self->deliver(std::move(*message));
        }
        boost::system::error_code ec;
        const auto n = co_await self->socket_->async_read_some(asio::buffer(buffer),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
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

  void deliver(json message) {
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

  asio::any_io_executor executor_;
  std::string platform_name_;
  std::optional<Socket> socket_;
  std::optional<crypto::Fernet> key_;
  AsyncMutex write_lock_;
  MessageHandler handler_;
  std::shared_ptr<Pending> pending_;
  AsyncEvent closed_;
};

}  // namespace

std::shared_ptr<SecureIPCServer> make_unix_server(asio::any_io_executor executor, std::string agent_id,
                                                  UnixServerOptions options) {
  return std::make_shared<UnixServer>(std::move(executor), std::move(agent_id), std::move(options));
}

std::shared_ptr<SecureIPCClient> make_unix_client(asio::any_io_executor executor, std::string agent_id,
                                                  std::string platform_name) {
  (void)agent_id;  // kept by the interface, plays no part in the protocol
  return std::make_shared<UnixClient>(std::move(executor), std::move(platform_name));
}

awaitable<std::optional<json>> fetch_service_config(std::string connection_info, std::string secret) {
  const auto info = parse_connection_info(connection_info);
  if (info.type != "unix_socket") throw std::runtime_error("Unknown connection type: " + info.type);
  Socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(Endpoint(info.socket_path), asio::use_awaitable);
  const auto request = get_config_request(secret);
  const auto frame = encode_frame(wire::dumps(request));
  co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
  FrameDecoder decoder(MAX_CLIENT_FRAME);
  std::vector<char> buffer(16 * 1024);
  std::optional<std::string> payload;
  while (!(payload = decoder.next())) {
    const auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    decoder.feed(std::string_view(buffer.data(), n));
  }
  boost::system::error_code ec;
  socket.close(ec);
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

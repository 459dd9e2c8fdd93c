#pragma once
// The local channel's protocol, apart from how bytes travel: frames, the bootstrap exchange,
// registration, session keys and the limits on peers. A transport (a Unix socket, loopback TCP)
// only makes the endpoint, accepts connections, tells who the peer is, and moves bytes; it hands
// each connection here as a byte stream with the peer's identity.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platforms/secure_ipc.hpp"
#include "support/async_mutex.hpp"
#include "support/log.hpp"

namespace tamber::platforms::ipc {

// One connection's bytes, both ways. Every member is called on the loop the stream was made on.
class PeerStream {
 public:
  virtual ~PeerStream() = default;
  // Some bytes (at least one); throws at the end of the stream or on failure.
  virtual awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
  // All of the bytes; throws on failure.
  virtual awaitable<void> write(std::string_view bytes) = 0;
  virtual void close() = 0;
};

struct ServerLimits {
  std::chrono::steady_clock::duration config_lifetime = CONFIG_LIFETIME;
  std::chrono::steady_clock::duration registration_deadline = REGISTRATION_DEADLINE;
};

struct ServerConnection;

// The service's side of the protocol. A transport derives from it, makes its endpoint in
// start(), and for each connection calls admit() with the peer's identity (false: close it at
// once, nothing is made for it) and then serve().
class ProtocolServer : public SecureIPCServer, public std::enable_shared_from_this<ProtocolServer> {
 public:
  ProtocolServer(asio::any_io_executor executor, std::string platform_name, ServerLimits limits);
  ~ProtocolServer() override;

  std::string admit_session(const std::string& session_id, subprocess::UserId uid) override;
  std::string offer_config(const std::string& session_id, json service_config) override;
  void bind_config(const std::string& secret, subprocess::ProcessId pid) override;
  bool send_to_session(const std::string& session_id, const json& message) override;
  std::vector<std::string> client_ids() const override;
  bool has_client(const std::string& session_id) const override;
  std::optional<json> client_session(const std::string& session_id) const override;
  void set_clients_listener(std::function<void()> listener) override;
  void forget_session(const std::string& session_id) override;

 protected:
  // Caps on connections, counted by the peer's user.
  bool admit(const PeerCredentials& peer);
  void serve(std::unique_ptr<PeerStream> stream, const PeerCredentials& peer);
  // Stops serving: every connection closed, the table emptied.
  void close_all();
  void set_handler(MessageHandler handler) { handler_ = std::move(handler); }
  const std::string& platform_name() const { return platform_name_; }
  asio::any_io_executor executor() const { return executor_; }

 private:
  static awaitable<void> serve_connection(std::shared_ptr<ProtocolServer> self, std::shared_ptr<ServerConnection> connection,
                                          std::uint64_t serial);
  static awaitable<void> close_unless_registered(std::weak_ptr<ProtocolServer> server, std::weak_ptr<ServerConnection> weak);
  awaitable<bool> handle_frame(ServerConnection& connection, std::string payload);
  awaitable<bool> handle_plain(ServerConnection& connection, json message);
  json take_config(const ServerConnection& connection, const json& message);
  bool register_client(ServerConnection& connection, const std::string& key_session, const json& message);
  bool update_session(ServerConnection& connection, const json& message);
  bool send_encrypted(ServerConnection& connection, const json& message, const std::string& failure);
  void release(const PeerCredentials& peer);
  spdlog::level::level_enum peer_level(const ServerConnection& connection);

  asio::any_io_executor executor_;
  std::string platform_name_;
  ServerLimits limits_;
  MessageHandler handler_;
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

// The user agent's side. A transport derives from it and opens the stream to the endpoint the
// connection info names.
class ProtocolClient : public SecureIPCClient, public std::enable_shared_from_this<ProtocolClient> {
 public:
  ProtocolClient(asio::any_io_executor executor, std::string platform_name);

  awaitable<bool> connect(std::string connection_info, std::string key, json session) override;
  awaitable<void> send_message(json message) override;
  awaitable<void> send_text(std::string text, std::optional<bool> compress = std::nullopt) override;
  bool is_open() const override;
  awaitable<std::optional<json>> send_request(json message) override;
  void set_message_handler(MessageHandler handler) override { handler_ = std::move(handler); }
  void disconnect() override;
  awaitable<void> wait_closed() override;

 protected:
  // Waits for the endpoint as a user agent started before its server does (CONNECT_ATTEMPTS).
  virtual awaitable<std::unique_ptr<PeerStream>> open(ConnectionInfo info) = 0;

 private:
  struct Pending;
  static awaitable<void> read_loop(std::shared_ptr<ProtocolClient> self);
  void deliver(json message);

  asio::any_io_executor executor_;
  std::string platform_name_;
  std::unique_ptr<PeerStream> stream_;
  bool open_ = false;
  std::optional<crypto::Fernet> key_;
  AsyncMutex write_lock_;
  MessageHandler handler_;
  std::shared_ptr<Pending> pending_;
  AsyncEvent closed_;
};

// The bootstrap exchange on a stream of its own.
awaitable<std::optional<json>> fetch_service_config_over(std::unique_ptr<PeerStream> stream, std::string secret);

}  // namespace tamber::platforms::ipc

#pragma once
// The local channel between the service and the user agents. Frames are a 4-byte big-endian
// length and a payload: the JSON text of one object in the bootstrap exchange, a Fernet token of
// it everywhere else (told apart by content: a token is never JSON).
//
// Who may speak for a session is decided by the service, never by what a peer claims: each
// launch of a user agent gets a key of its own for its session and user (`admit_session`), its
// configuration waits under a one-time secret that expires (`offer_config`) and that only a peer
// of that user can redeem, and a connection registers only for the session whose key its first
// token was made with, from a peer of that session's user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platforms/process.hpp"
#include "support/async.hpp"
#include "support/crypto.hpp"
#include "support/message_channel.hpp"
#include "support/wire_json.hpp"

namespace tamber::platforms::ipc {

// The most a server reads in one frame; with the token's overhead a JSON text of at most
// MAX_SERVER_JSON bytes fits.
inline constexpr std::uint32_t MAX_SERVER_FRAME = 1'048'576;
inline constexpr std::size_t MAX_SERVER_JSON = 786'367;
// Before a connection has registered it may send only small frames (the bootstrap request and
// `register` are a few hundred bytes), and it must register within REGISTRATION_DEADLINE.
inline constexpr std::uint32_t MAX_UNREGISTERED_FRAME = 4096;
inline constexpr std::chrono::seconds REGISTRATION_DEADLINE{5};
// Connections at once, in all and from one user (checked on the peer's credentials, before
// anything is made for the connection); one user agent per session needs two at most.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr std::size_t MAX_CONNECTIONS_PER_USER = 8;
// What a client reads in one frame (the server sends nothing larger).
inline constexpr std::uint32_t MAX_CLIENT_FRAME = 16 * 1024 * 1024;
// Frames waiting for a slow peer beyond this close its connection.
inline constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;
// How long a configuration waits for its user agent.
inline constexpr std::chrono::seconds CONFIG_LIFETIME{60};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
inline constexpr int CONNECT_ATTEMPTS = 30;

// A command response whose JSON text does not fit in one frame goes as its result's text in
// parts of at most RESPONSE_PART_SIZE bytes (escaped once more inside the part, at most twice
// as long), each a {"type": "command_response_part", "request_id", "index", "data"}, and then
// the response itself without "result" and with "result_parts": their number. The service
// joins at most MAX_RELAYED_RESULT bytes of parts for one request.
inline constexpr std::size_t RESPONSE_PART_SIZE = 256 * 1024;
inline constexpr std::size_t MAX_RELAYED_RESULT = 256u << 20;
std::vector<json> command_response_messages(json response);
// The same as the texts to send (each written once).
std::vector<std::string> command_response_texts(json response);

struct FrameTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string encode_frame(std::string_view payload);

// Reassembles frames from the pieces a stream delivers.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint32_t limit) : limit_(limit) {}
  void feed(std::string_view bytes);
  void set_limit(std::uint32_t limit) { limit_ = limit; }
  // The next whole payload, or nullopt until more bytes come. Throws FrameTooLarge as soon as a
  // length over the limit is seen (the payload is never buffered).
  std::optional<std::string> next();
  // Bytes of an unfinished frame are waiting.
  bool mid_frame() const { return buffer_.size() > start_; }

 private:
  std::uint32_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// A payload that parses as a JSON object (the bootstrap's plain frames); nullopt otherwise. Read
// by the reader for outside input (nesting capped), whoever sent it.
std::optional<json> parse_plain(std::string_view payload);
// A token's plaintext as a JSON object; nullopt when it does not decrypt or is not an object.
std::optional<json> open_token(const crypto::Fernet& key, std::string_view payload);

struct ConnectionInfo {
  std::string type;  // "unix_socket" or "windows_tcp_socket"
  std::string socket_path;
  std::string host;
  int port = 0;
  std::string to_text() const;
};
// Throws std::runtime_error ("Unknown connection type: {type}") for anything else.
ConnectionInfo parse_connection_info(std::string_view text);

struct PeerCredentials {
  subprocess::ProcessId pid = 0;
  subprocess::UserId uid = 0;
  subprocess::GroupId gid = 0;
};

// The sessions the service has launched user agents for: each launch a new key, for one user.
class SessionKeys {
 public:
  struct Entry {
    subprocess::UserId uid;
    crypto::Fernet key;
    std::string key_text;
  };
  // A new key for the session (a later launch replaces the earlier one).
  std::string admit(const std::string& session_id, subprocess::UserId uid);
  void forget(const std::string& session_id) { entries_.erase(session_id); }
  const Entry* find(const std::string& session_id) const;
  // The session whose key opens this token and whose user is `uid`, with the message.
  std::optional<std::pair<std::string, json>> open_for(subprocess::UserId uid, std::string_view token) const;

 private:
  std::map<std::string, Entry> entries_;
};

// Configurations waiting for their user agent, each under a one-time secret.
class PendingConfigs {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PendingConfigs(Clock::duration lifetime = CONFIG_LIFETIME) : lifetime_(lifetime) {}
  enum class Refusal { unknown, wrong_user, wrong_process, expired };
  std::string offer(const std::string& session_id, subprocess::UserId uid, json config, Clock::time_point now);
  // The process launched with the secret: only it may redeem the secret.
  void bind(const std::string& secret, subprocess::ProcessId pid);
  // The secret waits for its launch to name the process (that comes just after the launch).
  bool awaiting_process(const std::string& secret) const;
  // Whatever the outcome, the secret is spent: a secret shown by the wrong user or process is
  // burnt.
  std::variant<json, Refusal> take(const std::string& secret, subprocess::UserId peer, Clock::time_point now,
                                   std::optional<subprocess::ProcessId> peer_pid = std::nullopt);
  std::size_t size() const { return pending_.size(); }
  void forget_session(const std::string& session_id) {
    std::erase_if(pending_, [&](const auto& item) { return item.second.session_id == session_id; });
  }

 private:
  struct Pending {
    std::string session_id;
    subprocess::UserId uid;
    json config;
    Clock::time_point expires;
    std::optional<subprocess::ProcessId> pid;
  };
  void drop_expired(Clock::time_point now);
  Clock::duration lifetime_;
  std::map<std::string, Pending> pending_;
};

// The service's side. Runs on the event loop it was made with; every member is called there.
class SecureIPCServer {
 public:
  // Called with each message of a registered connection (its `session_id` set by the server);
  // a returned object is written back as the reply.
  using MessageHandler = std::function<awaitable<std::optional<json>>(json message)>;
  virtual ~SecureIPCServer() = default;
  // Starts listening and answers the connection info. Throws when the endpoint can't be made.
  virtual std::string start(MessageHandler handler) = 0;
  // Closes the listener and every connection and removes the endpoint.
  virtual void stop() = 0;
  // Allows one launch of a user agent for the session and user: answers the session's new key
  // (44 characters), which only that launch's configuration carries.
  virtual std::string admit_session(const std::string& session_id, subprocess::UserId uid) = 0;
  // Keeps the configuration for one bootstrap by a peer of the session's user within
  // CONFIG_LIFETIME; answers the secret the user agent must show.
  virtual std::string offer_config(const std::string& session_id, json service_config) = 0;
  // The process that was launched with the secret; a bootstrap from any other is refused.
  virtual void bind_config(const std::string& secret, subprocess::ProcessId pid) = 0;
  // Queues the message for the session's connection; false (logged) when it has none, the
  // message is too large, or the peer is too far behind (its connection is then closed).
  virtual bool send_to_session(const std::string& session_id, const json& message) = 0;
  virtual std::vector<std::string> client_ids() const = 0;
  virtual bool has_client(const std::string& session_id) const = 0;
  // Called (on the loop) whenever a session's connection registers, moves or goes.
  virtual void set_clients_listener(std::function<void()> listener) = 0;
  // The session's user agent has ended: its key and any configuration still waiting for it
  // are void.
  virtual void forget_session(const std::string& session_id) = 0;
  // The session object the client registered with.
  virtual std::optional<json> client_session(const std::string& session_id) const = 0;
};

// The user agent's side, one registered connection. As a message channel it sends each text as
// one encrypted frame.
class SecureIPCClient : public MessageChannel {
 public:
  using MessageHandler = std::function<void(json message)>;
  // True once connected and registered under the session's id.
  virtual awaitable<bool> connect(std::string connection_info, std::string key, json session) = 0;
  virtual awaitable<void> send_message(json message) = 0;
  // The reply (the next frame), or nullopt after REQUEST_TIMEOUT or on failure.
  virtual awaitable<std::optional<json>> send_request(json message) = 0;
  virtual void set_message_handler(MessageHandler handler) = 0;
  virtual void disconnect() = 0;
  // Ends when the reader has stopped (the service closed, or sent what could not be read).
  virtual awaitable<void> wait_closed() = 0;
};

// The bootstrap exchange, on a connection of its own: the configuration, or nullopt with the
// reason logged. Throws for an unknown connection type.
awaitable<std::optional<json>> fetch_service_config(std::string connection_info, std::string secret);

}  // namespace tamber::platforms::ipc

#pragma once
// The one server session of the service process: connects, registers, keeps the link alive,
// hands each message read to its dispatcher, and reconnects with back-off for the life of the
// process (only an HTTP 403 at the handshake ends it for good).
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "communication/dispatcher.hpp"
#include "support/message_channel.hpp"
#include "communication/registration_service.hpp"
#include "support/async.hpp"
#include "support/async_mutex.hpp"

namespace tamber::communication {

class WsClient;

class Connection {
 public:
  struct Timing {
    std::chrono::milliseconds duplicate_wait{10000};
    std::chrono::seconds reregister_base{1800};
    int reregister_jitter_seconds = 900;
  };

  // `handlers` by message type; `parts`: what the service made for its handlers, handed to them
  // through their context (its host description and functions also make the register message).
  Connection(RegistrationService& registration, AsyncEvent& shutdown, const HandlerRegistry& handlers, Components parts);
  Connection(RegistrationService& registration, AsyncEvent& shutdown, const HandlerRegistry& handlers, Components parts,
             Timing timing);
  ~Connection();

  // The user agents' service, when one runs (it is made after the link it reports to). Set
  // before connect().
  void set_user_sessions(services::UserSessionService* user_sessions) { parts_.user_sessions = user_sessions; }
  awaitable<void> connect();
  // The server link while a session is up; null between sessions.
  ChannelPtr current_channel() const { return current_; }

 private:
  awaitable<void> session(std::shared_ptr<WsClient> ws);
  awaitable<void> listener(std::shared_ptr<WsClient> ws);
  awaitable<void> reregister_loop(std::shared_ptr<WsClient> ws, AsyncEvent& stop);

  RegistrationService& registration_;
  AsyncEvent& shutdown_;
  Timing timing_;
  const HandlerRegistry& handlers_;
  Components parts_;
  std::unique_ptr<Dispatcher> dispatcher_;  // made on the loop, by connect()
  ChannelPtr current_;
  AsyncMutex connection_lock_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// The register message, built fresh from `parts`: the functions' manifest, capabilities (remote
// control as the user agents' settings say, when they run) and the host description.
json build_register_message(const Components& parts);
// Sends it on `channel`; throws when the send fails.
awaitable<void> send_register(MessageChannel& channel, Components parts);

}  // namespace tamber::communication

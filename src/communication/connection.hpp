#pragma once
// The one server connection of the service process: connects, registers, reads messages and
// runs each one's handler as a task of its own, and reconnects with back-off for the life of
// the process (only an HTTP 403 at the handshake ends it for good).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "communication/registration_service.hpp"
#include "communication/websocket.hpp"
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

  Connection(RegistrationService& registration, AsyncEvent& shutdown);
  Connection(RegistrationService& registration, AsyncEvent& shutdown, Timing timing);
  ~Connection();

  awaitable<void> connect();
  awaitable<bool> send_websocket_message(json message);
  awaitable<void> trigger_reregistration();

 private:
  struct RunningTask;

  awaitable<void> session(std::shared_ptr<WsClient> ws);
  awaitable<void> listener(std::shared_ptr<WsClient> ws);
  awaitable<void> reregister_loop(std::shared_ptr<WsClient> ws, AsyncEvent& stop);
  awaitable<void> send_register(WebSocket& ws);
  void dispatch(std::string_view text, const std::shared_ptr<WsClient>& ws);
  void cancel_running_tasks();

  RegistrationService& registration_;
  AsyncEvent& shutdown_;
  Timing timing_;
  std::map<std::string, std::shared_ptr<RunningTask>> running_;
  AsyncMutex connection_lock_;
  std::shared_ptr<WsClient> current_;
  asio::any_io_executor executor_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::uint64_t next_task_id_ = 0;
};

// The connection of this process, for handlers that need it (re-registration); nullptr
// without one (one-shot commands).
Connection* current_connection();
void set_current_connection(Connection* connection);

// The register message, built fresh: manifest, capabilities and host metadata.
json build_register_message();

}  // namespace tamber::communication

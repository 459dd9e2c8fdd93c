#pragma once
// Holds the agent token: exchanges the installer's one-time registration token for it, keeps
// it in the configuration file, and refreshes it in the background once it is a day old.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/wire_json.hpp"

namespace tamber::communication {

// The blocking registration gave up because the agent is stopping.
struct RegistrationAborted : std::runtime_error {
  RegistrationAborted() : std::runtime_error("Registration aborted: the agent is stopping") {}
};

class RegistrationService {
 public:
  // One token exchange attempt: (exchange address, bearer token) -> the new token; throws on failure.
  using Exchanger = std::function<std::string(const std::string& url, const std::string& bearer)>;
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch

  struct Timing {
    std::chrono::milliseconds first_retry{15000};
    std::chrono::milliseconds max_retry{300000};
    std::chrono::milliseconds daily{86400000};
  };

  RegistrationService();
  RegistrationService(Exchanger exchanger, Clock clock, Timing timing);
  ~RegistrationService();
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  bool ensure_registered();
  bool register_agent(std::optional<json> agent_cfg);
  void start();
  void stop();

  std::optional<std::string> token() const;
  std::optional<std::string> url() const;
  std::optional<std::string> agent_id() const;

  bool refresh_running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The real exchange over HTTP(S): POST {} with the bearer; the body is a JSON string holding
// the JSON text of an object with "token".
std::string exchange_token(const std::string& url, const std::string& bearer);

}  // namespace tamber::communication

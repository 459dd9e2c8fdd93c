#include "communication/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <cmath>

#include "communication/command_registry.hpp"
#include "communication/ws_client.hpp"
#include "metadata.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/memory.hpp"
#include "platforms/runtime.hpp"
#include "runtime/function_registry.hpp"
#include "services/user_session_service.hpp"
#include "support/log.hpp"

namespace tamber::communication {
namespace {

spdlog::logger& logger() { return log::channel("communication.connection"); }

std::string lower_trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string format_fixed1(double v) { return fmt::format("{:.1f}", v); }

// The cause without the library's source location.
std::string describe(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

}  // namespace

json build_register_message(const Components& parts) {
  if (!parts.host || !parts.functions) throw std::logic_error("a register message needs the host description and the functions");
  const json meta = parts.host->read();
  const auto* user_sessions = parts.user_sessions;
  const std::string kind = lower_trim(meta["os_type"].get<std::string>());
  bool remote_control = true;
  if (user_sessions) remote_control = services::system_tray_enabled(user_sessions->configuration_settings());
  json msg = json::object();
  msg["type"] = "register";
  msg["functions"] = parts.functions->get_functions_for_platform(kind);
  msg["capabilities"] = json{{"terminal", true},          {"file_management", true},   {"remote_control", remote_control},
                             {"applications_management", true}, {"process_management", true}, {"session_management", true},
                             {"system_assets", true},     {"patch_management", true}};
  for (auto it = meta.begin(); it != meta.end(); ++it) msg[it.key()] = it.value();
  return msg;
}

Connection::Connection(RegistrationService& registration, AsyncEvent& shutdown, const HandlerRegistry& handlers,
                       Components parts)
    : Connection(registration, shutdown, handlers, parts, Timing{}) {}

Connection::Connection(RegistrationService& registration, AsyncEvent& shutdown, const HandlerRegistry& handlers,
                       Components parts, Timing timing)
    : registration_(registration), shutdown_(shutdown), timing_(timing), handlers_(handlers), parts_(parts) {}

Connection::~Connection() = default;

awaitable<void> Connection::connect() {
  Dispatcher::Options how;
  static_cast<Components&>(how) = parts_;
  how.role = Role::service;
  how.shutdown = &shutdown_;
  how.reregister = [parts = parts_](MessageChannel& channel) { return send_register(channel, parts); };
  how.log_channel = "communication.connection";
  dispatcher_ = std::make_unique<Dispatcher>(co_await asio::this_coro::executor, handlers_, std::move(how));
  const std::string base = registration_.url().value_or("");
  const std::string address = base + "/" + registration_.agent_id().value_or("");
  const auto parsed = Url::parse(address);
  WsOptions options;
  options.user_agent = "HostAgent_" + platforms::get_platform_type() + "_" + platforms::get_operating_system_architecture() +
                       "/" + platforms::version_info().version.value_or("None");
  int attempts = 0;
  while (!shutdown_.is_set()) {
    logger().debug("Connecting to {} (attempt {})", address, attempts + 1);
    // The token as it is now: a background refresh may have replaced it since the last attempt.
    options.headers = {{"Authorization", "Bearer " + registration_.token().value_or("")}};
    try {
      if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss"))
        throw std::runtime_error("invalid WebSocket address '" + address + "'");
      auto ws = co_await WsClient::open(*parsed, options);
      if (shutdown_.is_set()) {
        co_await ws->close();
        break;
      }
      logger().debug("Connected.");
      attempts = 0;
      // A new link's start (its handshake, the server's first requests) is work the agent will
      // not repeat at rest: its code pages go once it has been quiet.
      memory::note_large(memory::LARGE);
      try {
        co_await session(ws);
      } catch (const std::exception& e) {
        logger().warn("Connection error: {}", describe(e));
      }
    } catch (const HandshakeRejected& e) {
      if (e.status == 403) {
        logger().error("Connection rejected with status 403 Forbidden. Aborting.");
        co_return;
      }
      logger().warn("Invalid status code {}. Retrying...", e.status);
    } catch (const std::exception& e) {
      logger().warn("Connection failed: {}. Retrying...", describe(e));
    }
    if (shutdown_.is_set()) {
      logger().debug("Shutdown requested, stopping reconnection attempts");
      co_return;
    }
    const double base_wait = std::min(std::pow(2.0, std::min(attempts, 4)), 30.0);
    const double wait = base_wait * std::uniform_real_distribution<double>(0.5, 1.5)(rng_);
    logger().debug("Waiting {} seconds before retry attempt {}", format_fixed1(wait), attempts + 2);
    if (!co_await sleep_unless(shutdown_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(wait)))) {
      logger().debug("Shutdown requested during wait, stopping reconnection attempts");
      co_return;
    }
    ++attempts;
  }
}

awaitable<void> Connection::session(std::shared_ptr<WsClient> ws) {
  co_await connection_lock_.lock();
  AsyncLockGuard guard(connection_lock_);
  auto ex = co_await asio::this_coro::executor;
  if (const auto stale = dispatcher_->running()) {
    logger().debug("Clearing {} stale tasks from previous connection", stale);
    dispatcher_->forget_all();
  }

  co_await send_register(*ws, parts_);
  current_ = ws;
  struct Forget {
    ChannelPtr& current;
    ~Forget() { current.reset(); }
  } forget{current_};

  // The first of three to end decides: the listener (the socket closed), the re-register task
  // (a send failed) or the shutdown signal.
  AsyncEvent ended(ex);
  AsyncEvent stop_reregister(ex);
  int first = 0;  // 1 listener, 2 re-register
  bool listener_done = false, reregister_done = false;
  AsyncEvent listener_finished(ex), reregister_finished(ex);
  asio::co_spawn(ex, listener(ws), [&](std::exception_ptr) {
    listener_done = true;
    if (!first) first = 1;
    listener_finished.set();
    ended.set();
  });
  asio::co_spawn(ex, reregister_loop(ws, stop_reregister), [&](std::exception_ptr) {
    reregister_done = true;
    if (!first) first = 2;
    reregister_finished.set();
    ended.set();
  });
  using namespace asio::experimental::awaitable_operators;
  co_await (ended.wait() || shutdown_.wait());

  if (shutdown_.is_set()) {
    logger().debug("Shutdown signal received, cancelling tasks...");
    stop_reregister.set();
    co_await ws->close();
  } else if (first == 1) {
    logger().debug("Listener task completed - connection will be reestablished");
    stop_reregister.set();
  } else {
    logger().debug("Register task completed - connection will be reestablished");
    ws->abort();
    co_await listener_finished.wait();
    // Cancelled handlers get one second, all of them together, to unwind.
    co_await dispatcher_->cancel_all(std::chrono::seconds(1));
  }
  co_await listener_finished.wait();
  co_await reregister_finished.wait();
  asio::steady_timer pause(ex, std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::use_awaitable);
  co_await ws->close();
  logger().debug("Connection closed.");
}

awaitable<void> Connection::listener(std::shared_ptr<WsClient> ws) {
  logger().debug("Listening for incoming messages...");
  bool duplicate = false;
  for (;;) {
    std::string_view text;
    try {
      text = co_await ws->read();
    } catch (const WsClosed& closed) {
      using Kind = WsClosed::Kind;
      if (closed.code == 4000 && closed.reason.find("Another connection has taken over") != std::string::npos) {
        logger().error(
            "DUPLICATE AGENT DETECTED! Another agent instance with the same ID is running. This agent will retry "
            "with backoff. Error: {}",
            closed.what());
        duplicate = true;
      } else if (closed.kind == Kind::abnormal) {
        logger().warn(
            "WebSocket abnormal closure (Code 1006) - likely server/network infrastructure issue. This may indicate "
            "server is closing connections after responses.");
      } else if (closed.kind == Kind::too_big) {
        logger().warn("WebSocket connection closed unexpectedly: {}. Code: {}, Reason: {}", closed.what(), closed.code,
                      closed.reason);
      } else if (closed.kind == Kind::close_frame) {
        logger().warn("WebSocket connection closed unexpectedly: {}. Code: {}, Reason: {}", closed.what(), closed.code,
                      closed.reason);
      }
      break;
    } catch (const std::exception& e) {
      logger().error("Unexpected error in message listener: {}", e.what());
      break;
    }
    dispatcher_->dispatch(text, ws);
  }
  if (duplicate) {
    // The session, and with it the next attempt, waits before competing for the id again.
    asio::steady_timer wait(co_await asio::this_coro::executor, timing_.duplicate_wait);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> Connection::reregister_loop(std::shared_ptr<WsClient> ws, AsyncEvent& stop) {
  auto draw = [this] {
    return timing_.reregister_base +
           std::chrono::seconds(std::uniform_int_distribution<int>(0, timing_.reregister_jitter_seconds)(rng_));
  };
  auto interval = draw();
  while (!shutdown_.is_set()) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || stop.wait() || shutdown_.wait());
    if (r.index() != 0) co_return;
    try {
      co_await send_register(*ws, parts_);
    } catch (const std::exception& e) {
      logger().warn("Failed to send periodic registration: {}", e.what());
      co_return;
    }
    interval = draw();
    logger().debug("Periodic registration sent. Next registration in {} minutes", format_fixed1(interval.count() / 60.0));
  }
}

awaitable<void> send_register(MessageChannel& channel, Components parts) {
  json msg = build_register_message(parts);
  co_await channel.send(msg);
  std::string names;
  for (auto it = msg["functions"].begin(); it != msg["functions"].end(); ++it) {
    if (!names.empty()) names += ", ";
    names += it.key();
  }
  json meta = msg;
  meta.erase("type");
  meta.erase("functions");
  meta.erase("capabilities");
  logger().debug("Registration sent with {}: {}, capabilities: {}, metadata: {}",
                 msg["functions"].size() == 1 ? "function" : "functions", names, wire::dumps(msg["capabilities"]),
                 wire::dumps(meta));
}

}  // namespace tamber::communication

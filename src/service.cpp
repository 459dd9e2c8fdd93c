#include "service.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>

#include "communication/command_registry.hpp"
#include "communication/connection.hpp"
#include "communication/user_agent_relay.hpp"
#include "communication/registration_service.hpp"
#include "metadata.hpp"
#include "metrics/metric_store.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/runtime.hpp"
#include "platforms/service_manager.hpp"
#include "platforms/signals.hpp"
#include "runtime/function_registry.hpp"
#include "runtime/function_state.hpp"
#include "services/net_discover/discovery.hpp"
#include "services/result_cache.hpp"
#include "services/user_session_service.hpp"
#include "support/log.hpp"
#include "platforms/memory.hpp"
#include "platforms/process_async.hpp"

namespace tamber::service {
namespace {

spdlog::logger& logger() { return log::channel("service"); }

struct AgentNotRegistered : std::runtime_error {
  AgentNotRegistered() : std::runtime_error("Agent could not be registered.") {}
};

}  // namespace

awaitable<int> run(asio::io_context& loop, platforms::AbstractPlatform& platform, Settings settings) {
  using namespace asio::experimental::awaitable_operators;
  platforms::print_startup_info();
  // The service's own objects, made here once and handed to what uses them.
  const runtime::FunctionRegistry functions = runtime::all_agent_functions();
  if (functions.empty()) {
    logger().error("Failed to load functions, aborting...");
    co_return 2;
  }
  const communication::HandlerRegistry handlers = communication::all_handlers();
  const metadata::HostMetadata host(&platform, settings.no_updates);
  const auto function_state = std::make_shared<runtime::FunctionState>();
  communication::RegistrationService registration;
  AsyncEvent& shutdown = platforms::signals::create_shutdown_signal(loop);
  // Up as soon as the loop turns (the first registration may wait long for a server), and the
  // watchdog fed from the loop from then on.
  platforms::service_manager::notify("READY=1");
  asio::co_spawn(loop, platforms::service_manager::feed_watchdog(shutdown), asio::detached);
  std::optional<int> status;
  // Shared with the connection task's completion: when the connection takes longer than its
  // two seconds to close, this frame ends first, and the completion must find them alive.
  struct ConnectionRun {
    explicit ConnectionRun(asio::any_io_executor ex) : done(ex) {}
    AsyncEvent done;
    std::exception_ptr error;
  };
  std::shared_ptr<communication::Connection> connection;
  std::shared_ptr<services::RunningUserSessionService> user_sessions;
  metrics::MetricStore metric_store(platform.get_operating_system_partition());
  services::ResultCache result_cache(services::ResultCache::system_seconds, "communication.handlers.resource_command");
  try {
    // The first registration may retry for a long time; it runs beside the loop so that a
    // termination signal is still heard and can stop it.
    bool registered = false;
    {
      AsyncEvent done(loop.get_executor());
      std::exception_ptr error;
      asio::co_spawn(
          // (on the short-call pool: nothing else runs yet, and the long-work pool's threads are
          // then only made when long work first comes)
          loop, [&]() -> awaitable<bool> { co_return co_await run_blocking([&] { return registration.ensure_registered(); }); },
          [&](std::exception_ptr e, bool ok) {
            error = e;
            registered = ok;
            done.set();
          });
      co_await (done.wait() || shutdown.wait());
      if (!done.is_set()) {
        registration.stop();  // wakes the retry wait
        co_await done.wait();
      }
      if (error && !shutdown.is_set()) std::rethrow_exception(error);
    }
    if (!shutdown.is_set()) {
      if (!registered) {
        status = 2;
        throw AgentNotRegistered();
      }
      registration.start();
      metric_store.start(loop.get_executor());
      asio::co_spawn(loop, memory::release_when_quiet(), asio::detached);
      communication::Components parts;
      parts.platform = &platform;
      parts.host = &host;
      parts.functions = &functions;
      parts.function_state = function_state;
      parts.network_scans = std::make_shared<services::net_discover::ScanResources>();
      parts.result_cache = &result_cache;
      parts.metrics = &metric_store;
      connection = std::make_shared<communication::Connection>(registration, shutdown, handlers, parts);
      if (!settings.without_user_agents) {
        services::UserSessionOptions options;
        options.platform = &platform;
        options.agent_id = registration.agent_id().value_or("");
        options.server_address = registration.url().value_or("");
        std::weak_ptr<communication::Connection> link = connection;
        options.report = [link](services::events::Event event) {
          auto connection = link.lock();
          return communication::relay_to_server(connection ? connection->current_channel() : nullptr, std::move(event));
        };
        user_sessions = services::make_user_session_service(loop.get_executor(), std::move(options));
        // Without it (no local channel) the agent goes on without user agents.
        if (user_sessions->start()) {
          connection->set_user_sessions(user_sessions.get());
        } else {
          user_sessions.reset();
        }
      }
      auto run_state = std::make_shared<ConnectionRun>(loop.get_executor());
      asio::co_spawn(loop, connection->connect(), [run_state, connection](std::exception_ptr e) {
        run_state->error = e;
        run_state->done.set();
      });
      co_await (run_state->done.wait() || shutdown.wait());
      if (!run_state->done.is_set()) {
        // The connection notices the shutdown signal itself; give it two seconds to close.
        co_await run_state->done.wait_for(std::chrono::seconds(2));
      }
      if (run_state->error) std::rethrow_exception(run_state->error);
    }
  } catch (const std::exception& e) {
    logger().debug("Exception raised: {}", e.what());
    logger().error("Fatal error: {}", e.what());
    if (!status) status = 1;
  }
  platforms::service_manager::notify("STOPPING=1");
  // Scripts still running end with the service (with their own children).
  co_await subprocess::end_children(std::chrono::milliseconds(500));
  registration.stop();
  co_await metric_store.stop();
  if (user_sessions) {
    // The user agents are told to go, then ended; ten seconds at most.
    auto stopping = user_sessions->stop();
    auto stopped = std::make_shared<AsyncEvent>(loop.get_executor());
    asio::co_spawn(loop, std::move(stopping), [stopped](std::exception_ptr) { stopped->set(); });
    if (!co_await stopped->wait_for(std::chrono::seconds(10))) logger().warn("User agents did not stop within 10 seconds");
  }
  co_return status.value_or(0);
}

int run_service(platforms::AbstractPlatform& platform, Settings settings) {
  asio::io_context loop(1);
  int status = 1;
  std::exception_ptr error;
  asio::co_spawn(loop, run(loop, platform, settings), [&](std::exception_ptr e, int s) {
    error = e;
    status = s;
    loop.stop();
  });
  loop.run();
  platforms::signals::reset_shutdown_signal();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger().error("Fatal error: {}", e.what());
    }
    return 1;
  }
  return status;
}

}  // namespace tamber::service

#include "platforms/signals.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "support/log.hpp"

namespace tamber::platforms::signals {
namespace {

spdlog::logger& logger() { return log::channel("platforms.signals"); }

std::unique_ptr<AsyncEvent> event;
std::unique_ptr<asio::signal_set> signal_set;
int received = 0;

void on_signal(const boost::system::error_code& ec, int) {
  if (ec) return;
  ++received;
  if (received == 1) {
    logger().info("Agent shutting down...");
    if (event) event->set();
  } else {
    logger().info("Force shutdown requested");
    std::_Exit(0);
  }
  signal_set->async_wait(on_signal);
}

}  // namespace

AsyncEvent& create_shutdown_signal(asio::io_context& loop) {
  if (event) return *event;
  event = std::make_unique<AsyncEvent>(loop.get_executor());
  received = 0;
  try {
    signal_set = std::make_unique<asio::signal_set>(loop, SIGINT, SIGTERM);
    signal_set->async_wait(on_signal);
  } catch (const std::exception& e) {
    logger().debug("Could not install signal handlers: {}", e.what());
  }
  return *event;
}

AsyncEvent* get_shutdown_signal() { return event.get(); }

void reset_shutdown_signal() {
  if (signal_set) {
    boost::system::error_code ec;
    signal_set->cancel(ec);
  }
  signal_set.reset();
  event.reset();
}

}  // namespace tamber::platforms::signals

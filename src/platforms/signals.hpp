#pragma once
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"

namespace tamber::platforms::signals {

// Creates the process-wide shutdown event on the loop and installs the SIGINT/SIGTERM
// handlers: the first signal sets the event, every later one ends the process at once.
AsyncEvent& create_shutdown_signal(asio::io_context& loop);
// The existing event, or nullptr (a one-shot run has none).
AsyncEvent* get_shutdown_signal();
// Drops the event and its handlers (end of a run; tests).
void reset_shutdown_signal();

}  // namespace tamber::platforms::signals

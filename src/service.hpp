#pragma once
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"

namespace tamber::service {

// The service process's run loop; its result is the exit status.
awaitable<int> run(asio::io_context& loop);

// Runs the loop on a fresh event loop on this thread and answers the exit status.
int run_service();

}  // namespace tamber::service

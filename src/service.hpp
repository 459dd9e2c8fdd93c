#pragma once
#include <boost/asio/io_context.hpp>

#include "support/async.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}

namespace tamber::service {

// What the command line decided for the service.
struct Settings {
  bool without_user_agents = false;  // --cli: the agent's own session only
  bool no_updates = false;           // offer no package type for updates
};

// The service process's run loop; its result is the exit status. Everything the service's
// parts use is made here, once, and handed to them.
awaitable<int> run(asio::io_context& loop, platforms::AbstractPlatform& platform, Settings settings);

// Runs the loop on a fresh event loop on this thread and answers the exit status.
int run_service(platforms::AbstractPlatform& platform, Settings settings);

}  // namespace tamber::service

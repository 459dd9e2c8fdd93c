#pragma once
// Child processes awaited on the event loop: their pipes and a pidfd are watched there, so a
// script that runs for hours holds no thread, and any number of them cannot starve the worker
// pool of the short blocking calls it is there for.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "platforms/process.hpp"

namespace tamber::subprocess {

struct AsyncOptions {
  // Answer once the program itself has exited and its output has been drained for DRAIN, even
  // when a child it started in the background still holds the pipes. That child keeps running;
  // what it prints later is read and dropped.
  bool answer_at_exit = false;
  // At most this many bytes of each stream are kept (0: all); the rest is counted in
  // Completed::out_dropped / err_dropped.
  std::size_t max_output = 0;
};
inline constexpr std::chrono::milliseconds DRAIN{300};

// Runs the program like run() (the same options, time limit and errors), on the calling
// coroutine's executor, which must be run by one thread.
awaitable<Completed> async_run(std::vector<std::string> argv, Options options, AsyncOptions how = {});

// Stops every child async_run is awaiting (each with its process group): SIGTERM, then SIGKILL
// after grace for those still there. For the end of the service, so that no script outlives it.
awaitable<void> end_children(std::chrono::milliseconds grace);

}  // namespace tamber::subprocess

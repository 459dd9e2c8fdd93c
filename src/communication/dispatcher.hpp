#pragma once
// Turns incoming message texts into handler tasks, for any channel that carries messages (the
// server's WebSocket; the local channel to user agents). It classifies each text, drops one whose
// duplicate key matches a task still running, finds the handler by type and runs it as a task
// of its own with a cancellation slot, and on request cancels them all and waits for them to
// unwind within one limit.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "communication/command_key.hpp"
#include "communication/command_registry.hpp"

namespace spdlog {
class logger;
}

namespace tamber::communication {

class Dispatcher {
 public:
  enum class Policy {
    concurrent,     // every message's handler runs at once beside the others
    one_at_a_time,  // each waits for the one before it to end, in arrival order
  };
  // What every handler's context gets (the Components part), and how the tasks run.
  struct Options : Components {
    Policy policy = Policy::concurrent;
    Role role = Role::service;
    AsyncEvent* shutdown = nullptr;
    // How a handler re-registers on the channel its message came on; empty where there is none.
    std::function<awaitable<void>(MessageChannel&)> reregister;
    // The log channel of the dispatch lines: the session that owns this dispatcher.
    std::string log_channel = "communication.dispatcher";
  };

  Dispatcher(asio::any_io_executor executor, const HandlerRegistry& handlers, Options options);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handles one incoming text from `channel`: starts its handler, or logs why it does not.
  void dispatch(std::string_view text, ChannelPtr channel);
  // The same for a message its channel has read already.
  void dispatch_parsed(json message, ChannelPtr channel);
  // Cancels every running task, gives them `grace` in all to unwind, then forgets them (a task
  // that outlives the limit runs on, unlisted).
  awaitable<void> cancel_all(std::chrono::steady_clock::duration grace);
  // Forgets the tasks of a previous link without cancelling them.
  void forget_all();
  // Tasks started and not yet ended.
  std::size_t running() const;

 private:
  void start(IncomingMessage in, ChannelPtr channel);
  struct Task;
  // Held also by each task's completion, so that a task outliving its dispatcher (one that
  // ignored its cancellation) ends without touching freed memory.
  struct Table {
    std::map<std::string, std::shared_ptr<Task>> running;
    std::shared_ptr<Task> last;  // one_at_a_time: the task the next one waits for
  };

  asio::any_io_executor executor_;
  const HandlerRegistry& handlers_;
  Options options_;
  spdlog::logger& log_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::uint64_t next_task_id_ = 0;
};

}  // namespace tamber::communication

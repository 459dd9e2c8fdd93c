#include "communication/dispatcher.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <vector>

#include "communication/command_key.hpp"
#include "support/log.hpp"

namespace tamber::communication {

struct Dispatcher::Task {
  std::uint64_t id = 0;
  asio::cancellation_signal cancel;
  bool done = false;
  std::shared_ptr<AsyncEvent> finished;
};

namespace {

// A free coroutine, so that everything the handler task needs lives in its own frame. Under the
// one-at-a-time policy it first waits for the task before it; cancelled meanwhile, it never runs.
awaitable<void> run_handler(Handler fn, json message, HandlerContext context, std::string type, std::string key,
                            std::shared_ptr<AsyncEvent> after, spdlog::logger& log) {
  if (after) {
    try {
      co_await after->wait();
    } catch (const std::exception&) {
      log.debug("Cancelled before its turn: {} (key: {})", type, key);
      co_return;
    }
  }
  try {
    co_await fn(std::move(message), std::move(context));
  } catch (const std::exception& e) {
    log.error("Error in handler for {} (key: {}): {}", type, key, e.what());
  }
}

}  // namespace

Dispatcher::Dispatcher(asio::any_io_executor executor, const HandlerRegistry& handlers, Options options)
    : executor_(std::move(executor)),
      handlers_(handlers),
      options_(std::move(options)),
      log_(log::channel(options_.log_channel)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::dispatch(std::string_view text, ChannelPtr channel) { start(classify_message(text), std::move(channel)); }

void Dispatcher::dispatch_parsed(json message, ChannelPtr channel) { start(classify_parsed(std::move(message)), std::move(channel)); }

void Dispatcher::start(IncomingMessage in, ChannelPtr channel) {
  if (in.verdict == IncomingMessage::Verdict::invalid_json) {
    log_.warn("Invalid JSON message received");
    return;
  }
  if (in.verdict == IncomingMessage::Verdict::skip) {
    log_.debug("Skipping message with type: {}", in.type.empty() ? "None" : in.type);
    return;
  }
  const std::string& type = in.type;
  std::string key = std::move(in.key);
  if (!key.empty()) {
    if (auto it = table_->running.find(key); it != table_->running.end() && !it->second->done) {
      log_.debug("Skipping {} (key: {}): identical command still in progress", type, key);
      return;
    }
  }
  const HandlerEntry* handler = handlers_.get_handler(type);
  if (!handler) {
    log_.warn("Unsupported command type: {}", type);
    return;
  }
  auto task = std::make_shared<Task>();
  task->id = ++next_task_id_;
  task->finished = std::make_shared<AsyncEvent>(executor_);
  if (key.empty()) key = type + ":#" + std::to_string(task->id);
  table_->running[key] = task;

  HandlerContext context;
  static_cast<Components&>(context) = options_;
  context.role = options_.role;
  context.shutdown = options_.shutdown;
  if (options_.reregister && channel)
    context.reregister = [fn = options_.reregister, channel]() { return fn(*channel); };
  context.channel = std::move(channel);

  std::shared_ptr<AsyncEvent> after;
  if (options_.policy == Policy::one_at_a_time) {
    if (table_->last && !table_->last->done) after = table_->last->finished;
    table_->last = task;
  }
  asio::co_spawn(executor_,
                 run_handler(handler->fn, std::move(in.message), std::move(context), type, key, std::move(after), log_),
                 asio::bind_cancellation_slot(task->cancel.slot(),
                                              [table = table_, key, task](std::exception_ptr) {
                                                task->done = true;
                                                task->finished->set();
                                                auto& running = table->running;
                                                if (auto it = running.find(key); it != running.end() && it->second == task)
                                                  running.erase(it);
                                              }));
}

awaitable<void> Dispatcher::cancel_all(std::chrono::steady_clock::duration grace) {
  // The events are collected first: a task that finishes erases its own entry, so the table
  // cannot be walked across a wait.
  std::vector<std::shared_ptr<AsyncEvent>> unwinding;
  for (auto& [key, task] : table_->running) {
    if (task->done) continue;
    log_.debug("Cancelling task for: {}", key);
    task->cancel.emit(asio::cancellation_type::all);
    unwinding.push_back(task->finished);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& finished : unwinding) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !co_await finished->wait_for(left)) {
      log_.debug("Tasks didn't cancel in time, forcing shutdown");
      break;
    }
  }
  forget_all();
}

void Dispatcher::forget_all() {
  table_->running.clear();
  table_->last.reset();
}

std::size_t Dispatcher::running() const {
  std::size_t n = 0;
  for (const auto& [key, task] : table_->running) n += !task->done;
  return n;
}

}  // namespace tamber::communication

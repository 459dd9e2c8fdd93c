#include "communication/handlers/call.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "communication/handlers/chunked_reply.hpp"
#include "support/async.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {
namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.call"); }

const std::set<std::string> TERMINAL_FUNCTIONS = {"get_terminal_output", "send_terminal_input", "create_terminal_session",
                                                  "terminate_terminal_session", "resize_terminal"};

json failure(const std::string& name, const std::exception& e);

struct Prepared {
  std::string name;
  json call_id;
  bool quiet = false;
  const runtime::FunctionEntry* fn = nullptr;
  json bound;
  std::optional<json> early_result;  // answered without running the function
};

// Everything before the function runs; kept out of the coroutine so that the many log calls
// stay plain functions (GCC 12: literal arrays, see support/async.hpp).
// The arguments are moved out of `message`: an upload piece's are a megabyte.
Prepared prepare(json& message, const runtime::FunctionRegistry* functions) {
  Prepared p;
  const json name_value = message.value("function", json());
  p.name = name_value.is_string() ? name_value.get<std::string>() : args::text_of(name_value);
  const auto take = [&message](const char* key, json fallback) {
    const auto it = message.find(key);
    return it != message.end() ? std::move(*it) : std::move(fallback);
  };
  json args = take("args", json::array());
  json kwargs = take("kwargs", json::object());
  p.call_id = message.value("call_id", json());
  const json session = message.value("user_session_id", json());
  p.quiet = TERMINAL_FUNCTIONS.contains(p.name);
  const auto level = p.quiet ? spdlog::level::debug : spdlog::level::info;
  const std::string& name = p.name;

  logger().log(level, "[CALL_HANDLER] Received call: function={}, user_session_id={}, call_id={}", name, args::text_of(session),
               args::text_of(p.call_id));
  p.fn = functions ? functions->find(name) : nullptr;
  if (!p.fn) {
    std::string available;
    for (const auto& n : functions ? functions->names() : std::vector<std::string>{}) available += (available.empty() ? "" : ", ") + n;
    logger().error("[CALL HANDLER] Function {} not found in registry. Available functions: {}", name, available);
    p.early_result = json{{"error", "Function " + name + " not found"}};
    return p;
  }
  try {
    if (args.is_object()) {
      for (auto it = kwargs.begin(); kwargs.is_object() && it != kwargs.end(); ++it) args[it.key()] = it.value();
      kwargs = std::move(args);
      args = json::array();
    }
    p.bound = bind_arguments(*p.fn, std::move(args), std::move(kwargs));
    const auto has_param = [&](const char* param) {
      return std::any_of(p.fn->params.begin(), p.fn->params.end(), [&](const runtime::Param& x) { return x.name == param; });
    };
    if (!session.is_null() && !(session.is_string() && session.get<std::string>().empty())) {
      if (has_param("user_session_id")) {
        p.bound["user_session_id"] = session;
        logger().log(level, "[CALL_HANDLER] Added user_session_id {} to {} parameters", args::text_of(session), name);
      } else {
        logger().log(level, "[CALL_HANDLER] Function {} does not accept user_session_id parameter", name);
      }
    }
    if (!p.call_id.is_null() && !(p.call_id.is_string() && p.call_id.get<std::string>().empty()) && has_param("call_id")) {
      p.bound["call_id"] = p.call_id;
      logger().debug("[CALL_HANDLER] Added call_id {} to {} parameters", args::text_of(p.call_id), name);
    }
    std::string names;
    for (auto it = p.bound.begin(); it != p.bound.end(); ++it) names += (names.empty() ? "" : ", ") + it.key();
    logger().log(level, "[CALL_HANDLER] Calling function {} with args: [{}]", name, names);
  } catch (const std::exception& e) {
    p.early_result = failure(name, e);
  }
  return p;
}

json failure(const std::string& name, const std::exception& e) {
  logger().error("[CALL ERROR] {}: {}", name, e.what());
  return json{{"error", e.what()}};
}

runtime::CallContext call_context(const HandlerContext& context) {
  runtime::CallContext call;
  call.platform = context.platform;
  call.user_sessions = context.user_sessions;
  call.state = context.function_state;
  return call;
}

void log_skipped(const Prepared& p) {
  logger().log(p.quiet ? spdlog::level::debug : spdlog::level::info,
               "[CALL_HANDLER] Skipping response for {} - will be sent asynchronously via IPC", p.name);
}

awaitable<void> handle_call(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  Prepared p = prepare(message, context.functions);
  json result;
  std::optional<json> follow_up;  // the arguments for the function's after-reply work
  if (p.early_result) {
    result = std::move(*p.early_result);
  } else {
    if (p.fn->after_reply) follow_up = p.bound;
    std::exception_ptr error;
    runtime::Answer answer;
    try {
      answer = co_await p.fn->fn(std::move(p.bound), call_context(context));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        answer = failure(p.name, e);
      }
    }
    if (std::holds_alternative<runtime::AnsweredLater>(answer)) {
      log_skipped(p);
      co_return;
    }
    result = std::get<json>(std::move(answer));
  }
  co_await send_chunked_response(*ws, p.call_id, std::move(result), p.quiet);
  if (follow_up) p.fn->after_reply(*follow_up, call_context(context));
}

}  // namespace

json bind_arguments(const runtime::FunctionEntry& fn, json args, json kwargs) {
  json bound = json::object();
  // Room for every parameter and the two the handler may add: a grown object copies its values.
  bound.get_ref<json::object_t&>().reserve(fn.params.size() + 2);
  std::size_t next = 0;
  const std::size_t positional = args.is_array() ? args.size() : 0;
  for (const auto& p : fn.params) {
    if (next < positional) {
      bound[p.name] = std::move(args[next++]);
    } else if (const auto it = kwargs.find(p.name); it != kwargs.end()) {  // end() unless an object
      bound[p.name] = std::move(*it);
    } else if (p.default_value) {
      bound[p.name] = *p.default_value;
    } else if (p.name != "user_session_id" && p.name != "call_id") {
      throw std::invalid_argument(fn.name + "() missing required argument: '" + p.name + "'");
    }
  }
  return bound;
}

awaitable<void> send_chunked_response(MessageChannel& ws, const json& call_id, json result, bool is_terminal_function) {
  try {
    json reply = {{"type", "result"}, {"call_id", call_id}};
    reply["result"] = std::move(result);
    const json chunk_head = {{"type", "chunk"}, {"call_id", call_id}};
    ReplyTexts texts;
    // Writing a text costs about a millisecond per 4 MiB (less where large strings are sent as
    // they are): a file chunk's is written on the loop, where the hop to a worker and back would
    // cost more; a large listing's goes to the worker pool so that the loop is never held long.
    constexpr std::size_t WRITE_ON_LOOP = 4u << 20;
    if (wire::size_hint(reply) > WRITE_ON_LOOP) {
      auto writing = run_blocking([&reply, &chunk_head] { return reply_texts(std::move(reply), chunk_head, ChunkSource::result); });
      texts = co_await std::move(writing);
    } else {
      texts = reply_texts(std::move(reply), chunk_head, ChunkSource::result);
    }
    const std::string id = args::text_of(call_id);
    const std::size_t size = texts.size;
    // Named: the coroutine keeps a reference to it until it ends (see support/async.hpp).
    const SendProgress progress = [&id, size](SendStep step, std::size_t k, std::size_t total) {
      switch (step) {
        case SendStep::whole: break;
        case SendStep::too_large:
          logger().debug("[CALL HANDLER] Response too large ({} bytes), sending in chunks for call_id {}", size, id);
          break;
        case SendStep::chunk: logger().debug("[CALL HANDLER] Sending chunk {}/{} for call_id {}", k + 1, total, id); break;
        case SendStep::closing:
          logger().debug("[CALL HANDLER] Sending final result message for call_id {} after {} chunks", id, total);
          break;
      }
    };
    auto sending = send_reply_texts(ws, texts, progress);
    co_await std::move(sending);
  } catch (const std::exception&) {
    // A terminal poll racing a closed socket is routine; anything else is the handler's failure.
    if (!is_terminal_function || ws.is_open()) throw;
  }
}

void register_call_handlers(HandlerRegistry& r) {
  r.command_handler("call", "communication.handlers.call.handle_call", handle_call);
}

}  // namespace tamber::communication::handlers

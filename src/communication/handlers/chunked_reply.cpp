#include "communication/handlers/chunked_reply.hpp"

#include "communication/handlers/call.hpp"
#include "support/async.hpp"
#include "support/compressibility.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {
spdlog::logger& logger() { return log::channel("communication.handlers.chunked_reply"); }
}  // namespace

ReplyTexts reply_texts(const json& reply, const json& chunk_head, ChunkSource source) {
  // The members around the result, written once: {<before>, "result": <R>[, <after>]}.
  std::string head = "{", tail;
  bool seen_result = false;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it.key() == "result") {
      seen_result = true;
      continue;
    }
    std::string member;
    wire::append_string(member, it.key());
    member += ": " + wire::dumps(it.value());
    if (seen_result) tail += ", " + member;
    else head += member + ", ";
  }
  head += "\"result\": ";
  tail += '}';
  // One buffer holds the reply's text; the chunks are cut from it and it becomes the closing
  // copy, so a result of megabytes is written once and never copied whole.
  static const json none;
  const auto found = reply.find("result");
  const json& result = found != reply.end() ? *found : none;
  const std::string chunked_mark = ", \"chunked\": true";
  std::string whole = head;
  whole.reserve(head.size() + wire::size_hint(result) + tail.size() + chunked_mark.size());
  wire::append(whole, result);
  const std::size_t result_end = whole.size();
  whole += tail;

  ReplyTexts texts;
  texts.size = whole.size();
  if (texts.size <= MAX_CHUNK_SIZE) {
    texts.messages.push_back(std::move(whole));
    return texts;
  }
  const std::string_view text = source == ChunkSource::reply
                                    ? std::string_view(whole)
                                    : std::string_view(whole).substr(head.size(), result_end - head.size());
  std::string prefix = wire::dumps(chunk_head);
  prefix.back() = ',';  // the head's closing brace
  prefix += " \"chunk_index\": ";
  const std::size_t total = (text.size() + CHUNK_DATA_SIZE - 1) / CHUNK_DATA_SIZE;
  const std::string total_text = std::to_string(total);
  texts.messages.reserve(total + 1);
  for (std::size_t k = 0; k < total; ++k) {
    std::string message;
    message.reserve(prefix.size() + CHUNK_DATA_SIZE + 128);
    message += prefix;
    message += std::to_string(k);
    message += ", \"data\": ";
    wire::append_string(message, text.substr(k * CHUNK_DATA_SIZE, CHUNK_DATA_SIZE));
    message += k + 1 == total ? ", \"is_final\": true" : ", \"is_final\": false";
    message += ", \"total_chunks\": ";
    message += total_text;
    message += '}';
    texts.messages.push_back(std::move(message));
  }
  whole.insert(result_end, chunked_mark);  // moves only the members after the result
  texts.worth_compressing = compressibility::worth_compressing(whole);
  texts.messages.push_back(std::move(whole));
  return texts;
}

awaitable<void> send_chunked_reply(WebSocket& ws, json reply, const char* chunk_type, const char* log_prefix) {
  // An inventory's text runs to megabytes: it is written on the worker pool, not the loop.
  auto preparing = run_blocking([&reply, chunk_type] { return reply_texts(reply, json{{"type", chunk_type}}, ChunkSource::reply); });
  ReplyTexts p = co_await std::move(preparing);
  if (p.messages.size() == 1) {
    logger().debug("{} Sending normal response (size: {} bytes)", log_prefix, p.size);
    co_await ws.send_text(std::move(p.messages[0]));
    co_return;
  }
  const std::size_t total = p.messages.size() - 1;
  logger().debug("{} Response too large ({} bytes), sending in chunks", log_prefix, p.size);
  for (std::size_t k = 0; k < total; ++k) {
    logger().debug("{} Sending chunk {}/{}", log_prefix, k + 1, total);
    co_await ws.send_text(std::move(p.messages[k]), p.worth_compressing);
  }
  logger().debug("{} Sending final result message after {} chunks", log_prefix, total);
  co_await ws.send_text(std::move(p.messages[total]), p.worth_compressing);
}

}  // namespace tamber::communication::handlers

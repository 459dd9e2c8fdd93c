#include "communication/handlers/chunked_reply.hpp"

#include "communication/handlers/call.hpp"
#include "support/async.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {
spdlog::logger& logger() { return log::channel("communication.handlers.chunked_reply"); }
}  // namespace

std::vector<json> reply_chunks(const std::string& text, const char* chunk_type, std::size_t piece) {
  std::vector<json> chunks;
  const std::size_t total = (text.size() + piece - 1) / piece;
  for (std::size_t k = 0; k < total; ++k) {
    json chunk = json::object();
    chunk["type"] = chunk_type;
    chunk["chunk_index"] = k;
    chunk["data"] = text.substr(k * piece, piece);
    chunk["is_final"] = k + 1 == total;
    chunk["total_chunks"] = total;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

namespace {

// The messages of one reply as wire texts: the reply alone, or its chunks and the closing copy.
struct Prepared {
  std::size_t size = 0;  // of the reply's own text
  std::vector<std::string> messages;
};

Prepared prepare(json& reply, const char* chunk_type) {
  Prepared p;
  std::string text = wire::dumps(reply);
  p.size = text.size();
  if (text.size() <= MAX_CHUNK_SIZE) {
    p.messages.push_back(std::move(text));
    return p;
  }
  for (const auto& chunk : reply_chunks(text, chunk_type, CHUNK_DATA_SIZE)) p.messages.push_back(wire::dumps(chunk));
  json closing = json::object();
  closing["type"] = reply["type"];
  closing["result"] = std::move(reply["result"]);
  closing["chunked"] = true;
  if (reply.contains("error")) closing["error"] = reply["error"];
  p.messages.push_back(wire::dumps(closing));
  return p;
}

}  // namespace

awaitable<void> send_chunked_reply(WebSocket& ws, json reply, const char* chunk_type, const char* log_prefix) {
  // An inventory's text runs to megabytes: it is written on the worker pool, not the loop.
  auto preparing = run_blocking([&reply, chunk_type] { return prepare(reply, chunk_type); });
  Prepared p = co_await std::move(preparing);
  if (p.messages.size() == 1) {
    logger().debug("{} Sending normal response (size: {} bytes)", log_prefix, p.size);
    co_await ws.send_text(std::move(p.messages[0]));
    co_return;
  }
  const std::size_t total = p.messages.size() - 1;
  logger().debug("{} Response too large ({} bytes), sending in chunks", log_prefix, p.size);
  for (std::size_t k = 0; k < total; ++k) {
    logger().debug("{} Sending chunk {}/{}", log_prefix, k + 1, total);
    co_await ws.send_text(std::move(p.messages[k]));
  }
  logger().debug("{} Sending final result message after {} chunks", log_prefix, total);
  co_await ws.send_text(std::move(p.messages[total]));
}

}  // namespace tamber::communication::handlers

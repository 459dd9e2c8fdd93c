#include "communication/handlers/chunked_reply.hpp"

#include "communication/handlers/call.hpp"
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

awaitable<void> send_chunked_reply(WebSocket& ws, json reply, const char* chunk_type, const char* log_prefix) {
  const std::string text = wire::dumps(reply);
  if (text.size() <= MAX_CHUNK_SIZE) {
    logger().debug("{} Sending normal response (size: {} bytes)", log_prefix, text.size());
    co_await ws.send_text(text);
    co_return;
  }
  logger().debug("{} Response too large ({} bytes), sending in chunks", log_prefix, text.size());
  const auto chunks = reply_chunks(text, chunk_type, CHUNK_DATA_SIZE);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    logger().debug("{} Sending chunk {}/{}", log_prefix, k + 1, chunks.size());
    co_await ws.send_text(wire::dumps(chunks[k]));
  }
  logger().debug("{} Sending final result message after {} chunks", log_prefix, chunks.size());
  json closing = json::object();
  closing["type"] = reply["type"];
  closing["result"] = std::move(reply["result"]);
  closing["chunked"] = true;
  if (reply.contains("error")) closing["error"] = reply["error"];
  co_await ws.send_text(wire::dumps(closing));
}

}  // namespace tamber::communication::handlers

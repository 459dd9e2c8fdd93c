#pragma once
// Replies that may be large (inventories): sent as one message when their JSON text fits in
// MAX_CHUNK_SIZE bytes, else as pieces of that text in chunk messages and a closing copy.
#include <string>

#include "communication/websocket.hpp"

namespace tamber::communication::handlers {

// The pieces of the reply's text of at most `piece` bytes (the text is ASCII: non-ASCII is
// escaped), as chunk messages of type chunk_type, in order.
std::vector<json> reply_chunks(const std::string& text, const char* chunk_type, std::size_t piece);

// Sends reply ({type, result[, error]}). When chunked, the closing message repeats `type` and
// `result` with `chunked` true (and `error` when there is one). log_prefix begins the log lines.
awaitable<void> send_chunked_reply(WebSocket& ws, json reply, const char* chunk_type, const char* log_prefix);

}  // namespace tamber::communication::handlers

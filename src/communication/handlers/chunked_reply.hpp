#pragma once
// Replies that may be large (call results, inventories): sent as one message when their JSON
// text fits in MAX_CHUNK_SIZE bytes, else as pieces of a text in chunk messages and a closing
// copy of the reply.
#include <string>
#include <vector>

#include "communication/websocket.hpp"

namespace tamber::communication::handlers {

// What the chunk messages carry: the text of the reply's "result" (calls) or of the whole reply.
enum class ChunkSource { result, reply };

struct ReplyTexts {
  std::size_t size = 0;                // of the reply's own text
  std::vector<std::string> messages;   // the reply alone, or the chunks and the closing copy
  bool worth_compressing = true;       // judged once on the whole text, for every message
};

// The wire texts of `reply` (an object with a "result" member). Chunk messages are chunk_head's
// members followed by chunk_index, data (at most CHUNK_DATA_SIZE bytes of the source text; the
// text is ASCII, so no character is cut), is_final and total_chunks; the closing copy is the
// reply with "chunked": true after "result". The result is written once however it is sent.
ReplyTexts reply_texts(const json& reply, const json& chunk_head, ChunkSource source);

// Sends reply ({type, result[, error]}), chunked with messages of type chunk_type when large;
// log_prefix begins the log lines. Large texts are written on the worker pool, not the loop.
awaitable<void> send_chunked_reply(WebSocket& ws, json reply, const char* chunk_type, const char* log_prefix);

}  // namespace tamber::communication::handlers

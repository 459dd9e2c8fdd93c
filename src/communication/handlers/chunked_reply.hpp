#pragma once
// Replies that may be large (call results, inventories): sent as one message when their JSON
// text fits in MAX_CHUNK_SIZE bytes, else as pieces of a text in chunk messages and a closing
// copy of the reply.
#include <string>
#include <string_view>
#include <vector>

#include "communication/websocket.hpp"

namespace tamber::communication::handlers {

// What the chunk messages carry: the text of the reply's "result" (calls) or of the whole reply.
enum class ChunkSource { result, reply };

struct ReplyTexts {
  std::size_t size = 0;             // of the reply's own text
  std::string whole;                // the reply as one message, or the closing copy after the chunks
  bool worth_compressing = true;    // judged once on the whole text, for every message
  // Chunk message k is chunks[k]'s spans joined: runs of `whole` where its text needs no
  // escaping (most of a file chunk's), and pieces of `framing` for the members around the data,
  // escaped characters and short runs. So the chunks add no second copy of a large result.
  struct Span {
    bool framing;
    std::size_t offset, length;
  };
  std::string framing;
  std::vector<std::vector<Span>> chunks;

  std::vector<std::string_view> parts(std::size_t k) const;
  std::string chunk_text(std::size_t k) const;  // the parts joined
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

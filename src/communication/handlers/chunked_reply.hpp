#pragma once
// Replies that may be large (call results, inventories): sent as one message when their JSON
// text fits in MAX_CHUNK_SIZE bytes, else as pieces of a text in chunk messages and a closing
// copy of the reply.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/message_channel.hpp"

namespace tamber::communication::handlers {

// A reply whose text is longer than this goes as chunks, each carrying at most CHUNK_DATA_SIZE
// bytes of the text (the rest of the chunk message is its framing).
inline constexpr std::size_t MAX_CHUNK_SIZE = 65536;
inline constexpr std::size_t CHUNK_DATA_SIZE = MAX_CHUNK_SIZE - 200;

// What the chunk messages carry: the text of the reply's "result" (calls) or of the whole reply.
enum class ChunkSource { result, reply };

// The wire texts of a reply, as spans: runs of `framing` (everything the writer wrote), and
// whole large strings that need no escaping (file content), sent from the reply itself. So a
// file chunk's content is never copied into a reply text, neither for the chunk messages nor for
// the closing copy. A chunk's piece of the reply text is escaped only when that chunk is sent:
// an inventory's escaped copy is never held whole beside the text.
struct ReplyTexts {
  struct Span {
    std::size_t string;  // 0 for the framing, k for strings[k - 1]
    std::size_t offset, length;
    bool escape = false;  // goes out as the inside of a JSON string
  };
  using Spans = std::vector<Span>;

  json source;                               // the reply, whose strings the views point into
  std::vector<std::string> written;          // the result's text, when it was handed over written
  std::vector<const std::string*> strings;
  std::vector<bool> wire_text;               // of each string: JSON text (escaped in a chunk), or raw
  std::string framing;
  std::size_t size = 0;                      // of the reply's own text
  bool worth_compressing = true;             // judged once on the reply's text, for every message
  Spans closing;                             // the reply as one message, or the closing copy
  std::vector<Spans> chunks;                 // the chunk messages; none when the reply fits

  // The pieces of a message; escaped pieces are written into `scratch`, which the views then
  // point into (so it must outlive them).
  std::vector<std::string_view> parts(const Spans& spans, std::string& scratch) const;
  std::string join(const Spans& spans) const;
};

// The wire texts of `reply` (an object with a "result" member). Chunk messages are chunk_head's
// members followed by chunk_index, data (at most CHUNK_DATA_SIZE bytes of the source text; the
// text is ASCII, so no character is cut), is_final and total_chunks; the closing copy is the
// reply with "chunked": true after "result".
ReplyTexts reply_texts(json reply, const json& chunk_head, ChunkSource source);
// The same for a reply whose "result" is already written as wire text, in pieces (an inventory
// written as its records were made): `reply` holds the other members, and the pieces are taken
// over, never joined or copied.
ReplyTexts reply_texts(json reply, std::vector<std::string> result_text, const json& chunk_head, ChunkSource source);

// The one sending loop of large replies: the reply as one message, or its chunks in order and
// then the closing copy. `progress` hears of each step (for the caller's own log lines):
// whole (the reply fit), too_large before the chunks, chunk k of total, closing after them.
enum class SendStep { whole, too_large, chunk, closing };
using SendProgress = std::function<void(SendStep step, std::size_t k, std::size_t total)>;
awaitable<void> send_reply_texts(MessageChannel& ws, const ReplyTexts& texts, const SendProgress& progress);

// Sends reply ({type, result[, error]}), chunked with messages of type chunk_type when large;
// log_prefix begins the log lines. Large texts are written on the worker pool, not the loop.
awaitable<void> send_chunked_reply(MessageChannel& ws, json reply, const char* chunk_type, const char* log_prefix);
// The same with the result given as its wire text, in pieces (see reply_texts).
awaitable<void> send_chunked_reply(MessageChannel& ws, json reply, std::vector<std::string> result_text, const char* chunk_type,
                                   const char* log_prefix);

}  // namespace tamber::communication::handlers

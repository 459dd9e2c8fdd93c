#include "communication/handlers/chunked_reply.hpp"

#include <gtest/gtest.h>

#include "communication/handlers/call.hpp"

using tamber::json;
namespace handlers = tamber::communication::handlers;
using handlers::ChunkSource;

namespace {

// A string that puts characters needing escapes next to long plain runs, at and around the
// places where the text is cut into pieces.
std::string awkward_text(std::size_t size) {
  std::string text(size, 'x');
  for (std::size_t at = 0; at < size; at += 7919) text[at] = '"';
  for (std::size_t k = 1; k * handlers::CHUNK_DATA_SIZE < size + 64; ++k)
    for (std::size_t at : {k * handlers::CHUNK_DATA_SIZE - 30, k * handlers::CHUNK_DATA_SIZE - 1, k * handlers::CHUNK_DATA_SIZE})
      if (at < size) text[at] = at % 2 ? '\\' : '\n';
  return text;
}

}  // namespace

TEST(ChunkedReply, PiecesJoinToTheTextAndTheClosingCopyRepeatsTheResult) {
  // Both sources; strings that need escapes beside large plain ones (file content, sent from the
  // reply itself), and a large plain member after the result, where the closing copy's mark goes.
  const std::string after(5000, 'e');
  for (const auto source : {ChunkSource::result, ChunkSource::reply}) {
    for (const std::size_t size : {std::size_t{70000}, std::size_t{200000}, 3 * handlers::CHUNK_DATA_SIZE}) {
      const json result = {{"text", awkward_text(size)}, {"chunk_data", std::string(size, 'A')}, {"n", 1}};
      const json reply = {{"type", "result"}, {"call_id", "c\"1"}, {"result", result}, {"error", after}};
      const auto texts = handlers::reply_texts(reply, json{{"type", "chunk"}, {"call_id", "c\"1"}}, source);
      ASSERT_FALSE(texts.chunks.empty());
      std::string joined;
      for (std::size_t k = 0; k < texts.chunks.size(); ++k) {
        const json message = json::parse(texts.join(texts.chunks[k]));
        EXPECT_EQ(message["type"], "chunk");
        EXPECT_EQ(message["call_id"], "c\"1");
        EXPECT_EQ(message["chunk_index"], k);
        EXPECT_EQ(message["total_chunks"], texts.chunks.size());
        EXPECT_EQ(message["is_final"], k + 1 == texts.chunks.size());
        const std::string data = message["data"];
        EXPECT_EQ(data.size(), k + 1 < texts.chunks.size() ? handlers::CHUNK_DATA_SIZE : data.size());
        joined += data;
      }
      EXPECT_EQ(joined, tamber::wire::dumps(source == ChunkSource::result ? result : reply)) << size;
      const json closing = {{"type", "result"}, {"call_id", "c\"1"}, {"result", result}, {"chunked", true}, {"error", after}};
      EXPECT_EQ(texts.join(texts.closing), tamber::wire::dumps(closing)) << size;
      EXPECT_EQ(texts.size, tamber::wire::dumps(reply).size());
      // A result handed over as its text in pieces (an inventory) gives the same messages.
      const std::string text = tamber::wire::dumps(result);
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < text.size(); at += 10007) pieces.push_back(text.substr(at, 10007));
      const auto from_text = handlers::reply_texts(reply, pieces, json{{"type", "chunk"}, {"call_id", "c\"1"}}, source);
      ASSERT_EQ(from_text.chunks.size(), texts.chunks.size());
      for (std::size_t k = 0; k < texts.chunks.size(); ++k) EXPECT_EQ(from_text.join(from_text.chunks[k]), texts.join(texts.chunks[k]));
      EXPECT_EQ(from_text.join(from_text.closing), texts.join(texts.closing));
    }
  }
  // A reply that fits goes as its own text.
  const json small = {{"type", "result"}, {"call_id", 1}, {"result", {{"chunk_data", std::string(60000, 'A')}}}};
  const auto one = handlers::reply_texts(small, json{{"type", "chunk"}}, ChunkSource::result);
  EXPECT_TRUE(one.chunks.empty());
  EXPECT_EQ(one.join(one.closing), tamber::wire::dumps(small));
}

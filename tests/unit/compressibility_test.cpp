#include "support/compressibility.hpp"

#include <gtest/gtest.h>

#include <random>

#include "communication/handlers/chunked_reply.hpp"
#include "support/base64.hpp"
#include "support/wire_json.hpp"

using tamber::json;
namespace cz = tamber::compressibility;

namespace {

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(5);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

}  // namespace

TEST(Compressibility, FileContentOfRandomDataIsSentAsItIsAndEverythingElseCompressed) {
  std::string text_file;
  for (int i = 0; text_file.size() < 300000; ++i)
    text_file += "line " + std::to_string(i) + ": the agent read this file and sent it in pieces\n";
  json listing = json::array();
  for (int i = 0; i < 3000; ++i) listing.push_back({{"name", "f" + std::to_string(i)}, {"size", i * 1000}, {"type", "file"}});
  const auto reply = [](const std::string& content) {
    return tamber::wire::dumps(json{{"type", "result"}, {"result", {{"chunk_data", tamber::base64::encode(content)}}}});
  };
  EXPECT_FALSE(cz::worth_compressing(reply(random_bytes(300000))));
  EXPECT_TRUE(cz::worth_compressing(reply(text_file)));
  EXPECT_TRUE(cz::worth_compressing(tamber::wire::dumps(listing)));
  EXPECT_TRUE(cz::worth_compressing(reply(random_bytes(1000))));  // short: not worth a probe
  EXPECT_TRUE(cz::worth_compressing(""));
}

TEST(Compressibility, ALargeReplyIsJudgedOnceForAllItsMessages) {
  using tamber::communication::handlers::ChunkSource;
  using tamber::communication::handlers::reply_texts;
  const json head = {{"type", "chunk"}, {"call_id", "c1"}};
  const auto texts = [&](const json& result) {
    return reply_texts(json{{"type", "result"}, {"call_id", "c1"}, {"result", result}}, head, ChunkSource::result);
  };
  const auto file = texts(json{{"chunk_data", tamber::base64::encode(random_bytes(300000))}});
  ASSERT_GT(file.chunks.size(), 1u);
  EXPECT_FALSE(file.worth_compressing);
  json listing = json::array();
  for (int i = 0; i < 3000; ++i) listing.push_back({{"name", "f" + std::to_string(i)}, {"size", i * 1000}});
  EXPECT_TRUE(texts(listing).worth_compressing);
  EXPECT_TRUE(texts(json{{"ok", true}}).worth_compressing);  // one short message
}

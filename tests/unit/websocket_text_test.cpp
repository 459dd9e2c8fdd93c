// The WebSocket library parts replaced in support/beast_parts.cpp: the UTF-8 check of incoming
// text frames and the masking of client frames.
#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <string>
#include <vector>

using boost::beast::websocket::detail::utf8_checker;

namespace {

// Every cut of the text into two pieces, and one byte at a time, must give the same verdict.
// A split sequence whose known bytes are already wrong fails in the piece that shows it.
bool check(const std::string& text, std::size_t piece) {
  utf8_checker checker;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size(); at += piece)
    if (!checker.write(p + at, std::min(piece, text.size() - at))) return false;
  return checker.finish();
}

bool check_cut(const std::string& text, std::size_t cut) {
  utf8_checker checker;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return checker.write(p, cut) && checker.write(p + cut, text.size() - cut) && checker.finish();
}

}  // namespace

TEST(WebSocketText, Utf8CheckAcceptsExactlyWellFormedText) {
  const std::string ascii_run(100, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"\x7f", true},
      {"caf\xc3\xa9", true},                    // é
      {"\xe2\x82\xac", true},                   // €
      {"\xf0\x9f\x98\x80", true},               // U+1F600
      {"\xf4\x8f\xbf\xbf", true},               // U+10FFFF
      {"\xed\x9f\xbf", true},                   // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},                   // U+E000, just above
      {"\x80", false},                          // a continuation byte alone
      {"\xc0\xaf", false},                      // overlong '/'
      {"\xc1\xbf", false},                      // overlong
      {"\xe0\x9f\xbf", false},                  // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},              // overlong four-byte form
      {"\xed\xa0\x80", false},                  // a surrogate
      {"\xf4\x90\x80\x80", false},              // past U+10FFFF
      {"\xf5\x80\x80\x80", false},              // a lead past U+10FFFF
      {"\xff", false},
      {"\xc3", false},                          // cut short at the end
      {"\xe2\x82", false},
      {"\xc3\x28", false},                      // a lead followed by ASCII
      {"\xe2\x28\xa1", false},
      {ascii_run + "\xc3\xa9" + ascii_run + "\xf0\x9f\x98\x80" + ascii_run, true},  // ASCII after non-ASCII stays fast
      {ascii_run + "\xc3\xa9" + ascii_run + "\xed\xa0\x80" + ascii_run, false},
      {ascii_run + ascii_run + "\x80", false},  // a wrong byte after a long run
      {std::string(37, 'x') + "\xe2\x82\xac" + std::string(29, 'y'), true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(check(text, text.size() + 1), valid) << "whole: " << text;
    EXPECT_EQ(check(text, 1), valid) << "byte by byte: " << text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(check_cut(text, cut), valid) << "cut " << cut << ": " << text;
  }
  // A wrong byte at each position of a long ASCII text, and of one that has non-ASCII in it.
  for (const std::string& base : {std::string(96, 'z'), std::string(40, 'z') + "\xc3\xa9" + std::string(54, 'z')}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      if (static_cast<unsigned char>(base[at]) >= 0x80) continue;
      std::string broken = base;
      broken[at] = '\xbf';
      EXPECT_FALSE(check(broken, broken.size())) << at;
    }
  }
}

TEST(WebSocketText, SplitSequenceFailsAsSoonAsItsKnownBytesAreWrong) {
  utf8_checker checker;
  const std::uint8_t surrogate_start[] = {'a', 0xED, 0xA0};  // U+D800 and up can only be a surrogate
  EXPECT_FALSE(checker.write(surrogate_start, sizeof surrogate_start));
  checker.reset();
  const std::uint8_t lead[] = {'a', 0xE2};
  EXPECT_TRUE(checker.write(lead, sizeof lead));
  const std::uint8_t not_continuation[] = {0x41};
  EXPECT_FALSE(checker.write(not_continuation, 1));
  checker.reset();
  EXPECT_TRUE(checker.write(lead, sizeof lead));
  EXPECT_FALSE(checker.finish());  // the message ended inside a character
  EXPECT_TRUE(boost::beast::websocket::detail::check_utf8("r\xc3\xa9sum\xc3\xa9", 8));
  EXPECT_FALSE(boost::beast::websocket::detail::check_utf8("\xc3", 1));
}

// Masking (client frames): byte i XORed with key[i % 4], the key carried on across the buffers
// of one frame whatever their lengths, in the wide loops and the narrow ones alike.
TEST(WebSocketMask, MasksLikeTheByteRuleAcrossBuffersOfAnyLength) {
  using namespace boost::beast::websocket::detail;
  // RFC 6455 section 5.7: "Hello" under the key sent as 37 fa 21 3d (the frame carries the key
  // little-endian).
  std::string hello = "Hello";
  prepared_key rfc;
  prepare_key(rfc, 0x3d21fa37);
  mask_inplace(boost::asio::mutable_buffer(hello.data(), hello.size()), rfc);
  EXPECT_EQ(hello, "\x7f\x9f\x4d\x51\x58");

  std::string payload(300, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  const std::uint32_t key = 0xA1B2C3D4;
  prepared_key prepared;
  prepare_key(prepared, key);
  std::string expected = payload;
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ prepared[i % 4]);
  for (const std::size_t first : {0, 1, 3, 4, 5, 31, 32, 33, 64, 67, 100, 300}) {
    for (const std::size_t piece : {1, 2, 7, 8, 31, 32, 33, 65, 300}) {
      std::string text = payload;
      prepared_key k;
      prepare_key(k, key);
      mask_inplace(boost::asio::mutable_buffer(text.data(), first), k);
      for (std::size_t at = first; at < text.size(); at += piece)
        mask_inplace(boost::asio::mutable_buffer(text.data() + at, std::min(piece, text.size() - at)), k);
      EXPECT_EQ(text, expected) << "first " << first << ", then pieces of " << piece;
    }
  }
}

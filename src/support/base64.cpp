#include "support/base64.hpp"

#include <array>
#include <cstring>

namespace tamber::base64 {
namespace {

constexpr char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two characters for each twelve bits, so that three bytes take two lookups instead of four.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pair;
  explicit constexpr PairTable(const char* alphabet) : pair() {
    for (unsigned i = 0; i < 4096; ++i) pair[i] = {alphabet[i >> 6], alphabet[i & 63]};
  }
};
constexpr PairTable STD_PAIRS(STD), URL_PAIRS(URL);

// Megabytes of file content pass through here on every transfer: both directions write through
// a pointer into a buffer of the exact size, four characters (three bytes) per step.
std::string encode_with(std::string_view data, const char* alphabet, const PairTable& pairs, bool pad) {
  const std::size_t whole = data.size() / 3, rest = data.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data();
  for (std::size_t k = 0; k < whole; ++k, in += 3, o += 4) {
    const unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
    std::memcpy(o, pairs.pair[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs.pair[v & 0xFFF].data(), 2);
  }
  if (rest) {
    const unsigned v = (unsigned{in[0]} << 16) | (rest == 2 ? unsigned{in[1]} << 8 : 0u);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      o[2] = rest == 2 ? o[2] : '=';
      o[3] = '=';
    }
  }
  return out;
}

// Each character's six bits, or 0x80 for a character outside the alphabet.
struct Table {
  std::array<unsigned char, 256> value;
  explicit constexpr Table(const char* alphabet) : value() {
    for (auto& v : value) v = 0x80;
    for (unsigned i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr Table STD_TABLE(STD), URL_TABLE(URL);

std::optional<std::string> decode_with(std::string_view text, const Table& table, bool require_padding) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  if (require_padding && (text.size() + padding) % 4 != 0) return std::nullopt;
  if (text.size() % 4 == 1) return std::nullopt;
  if (padding && (text.size() + padding) % 4 != 0) return std::nullopt;
  const std::size_t whole = text.size() / 4, rest = text.size() % 4;
  std::string out(whole * 3 + (rest ? rest - 1 : 0), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  const auto& t = table.value;
  for (std::size_t k = 0; k < whole; ++k, in += 4, o += 3) {
    const unsigned a = t[in[0]], b = t[in[1]], c = t[in[2]], d = t[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  if (rest) {
    const unsigned a = t[in[0]], b = t[in[1]], c = rest == 3 ? t[in[2]] : 0u;
    if ((a | b | c) & 0x80) return std::nullopt;
    const unsigned v = (a << 18) | (b << 12) | (c << 6);
    // Leftover bits must be zero, or the text was not produced by an encoder.
    if (v & (rest == 2 ? 0xFFFFu : 0xFFu)) return std::nullopt;
    o[0] = static_cast<char>(v >> 16);
    if (rest == 3) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace

std::string encode(std::string_view data) { return encode_with(data, STD, STD_PAIRS, true); }
std::optional<std::string> decode(std::string_view text) { return decode_with(text, STD_TABLE, true); }
std::string encode_url(std::string_view data) { return encode_with(data, URL, URL_PAIRS, false); }
std::optional<std::string> decode_url(std::string_view text) { return decode_with(text, URL_TABLE, false); }

}  // namespace tamber::base64

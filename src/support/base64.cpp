#include "support/base64.hpp"

#include <array>
#include <cstring>

#include "support/cpu.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAMBER_BASE64_SSSE3 1
// Sixteen characters from twelve bytes per step with byte shuffles (the standard alphabet only):
// the bytes are spread so that each 32-bit lane holds one group of three, the four 6-bit
// indices are moved into place with two multiplies, and a 16-entry table of offsets turns
// indices into characters. Returns the bytes consumed (a multiple of 3).
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const unsigned char* in, std::size_t size, char* out) {
  std::size_t done = 0;
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  for (; size - done >= 16; done += 12, out += 16) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i index = _mm_or_si128(high, low);
    // 0..25 -> 0, 26..51 -> 1, 52..61 -> 2..11, 62 -> 12, 63 -> 13
    const __m128i slot = _mm_sub_epi8(_mm_subs_epu8(index, _mm_set1_epi8(51)), _mm_cmpgt_epi8(index, _mm_set1_epi8(25)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(index, _mm_shuffle_epi8(offsets, slot)));
  }
  return done;
}

// The same steps on two lanes at once where the processor has AVX2: each 128-bit lane is loaded
// with the sixteen bytes from the start of its group of twelve, so a step takes twenty-four
// bytes and reads four past them.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* in, std::size_t size, char* out) {
  std::size_t done = 0;
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7,
                                          10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4, -4, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  for (; size - done >= 28; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(high, low);
    const __m256i slot =
        _mm256_sub_epi8(_mm256_subs_epu8(index, _mm256_set1_epi8(51)), _mm256_cmpgt_epi8(index, _mm256_set1_epi8(25)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(index, _mm256_shuffle_epi8(offsets, slot)));
  }
  return done;
}

#endif

// Megabytes of file content pass through here on every transfer: both directions write through
// a pointer into a buffer of the exact size, four characters (three bytes) per step.
void append_with(std::string& out, std::string_view data, const char* alphabet, const PairTable& pairs, bool pad) {
  const std::size_t whole = data.size() / 3, rest = data.size() % 3;
  const std::size_t start = out.size();
  out.resize(start + whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data() + start;
  std::size_t k = 0;
#if TAMBER_BASE64_SSSE3
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3 && alphabet == STD) {
    const std::size_t wide = cpu::has_avx2() ? encode_avx2(in, data.size(), o) : 0;
    const std::size_t used = wide + encode_ssse3(in + wide, data.size() - wide, o + wide / 3 * 4);
    k = used / 3;
    in += used;
    o += k * 4;
  }
#endif
  for (; k < whole; ++k, in += 3, o += 4) {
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

#if TAMBER_BASE64_SSSE3
// Twelve bytes from sixteen characters per step (the standard alphabet only). A character is in
// the alphabet when the table entries picked by its low and its high nibble share no bit; the
// offset that turns it into its six bits is picked by its high nibble ('/' moved to a slot of its
// own). Two multiply-adds then pack four 6-bit values into three bytes. Stops at the first step
// that holds a character outside the alphabet and leaves it to the scalar loop, which refuses it.
// Returns the characters consumed (a multiple of 16); it may write up to four bytes past the
// output of those characters, so the caller keeps that room.
__attribute__((target("ssse3"))) std::size_t decode_ssse3(const unsigned char* in, std::size_t size, char* out) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
                                       0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  for (; size - done >= 16; done += 16, out += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lut_lo, _mm_and_si128(v, nibble)), _mm_shuffle_epi8(lut_hi, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i slot = _mm_add_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), hi);
    const __m128i six = _mm_add_epi8(v, _mm_shuffle_epi8(lut_roll, slot));
    const __m128i twelve = _mm_maddubs_epi16(six, _mm_set1_epi32(0x01400140));
    const __m128i bytes = _mm_madd_epi16(twelve, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, pack));
  }
  return done;
}

// The same steps on two lanes at once where the processor has AVX2: thirty-two characters give
// twenty-four bytes, gathered from the two lanes' twelve. Writes up to eight bytes past them.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t size, char* out) {
  const __m256i lut_lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                                    0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
  const __m256i lut_hi = _mm256_broadcastsi128_si256(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                                                    0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  const __m256i lut_roll = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pack = _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  for (; size - done >= 32; done += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, _mm256_and_si256(v, nibble)), _mm256_shuffle_epi8(lut_hi, hi));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i slot = _mm256_add_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('/')), hi);
    const __m256i six = _mm256_add_epi8(v, _mm256_shuffle_epi8(lut_roll, slot));
    const __m256i twelve = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
    const __m256i bytes = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, pack), gather));
  }
  return done;
}
#endif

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
  std::size_t k = 0;
#if TAMBER_BASE64_SSSE3
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  // Sixteen characters held back keep the vector stores' spare bytes (eight at most) inside
  // the output.
  if (ssse3 && &table == &STD_TABLE && whole > 4) {
    const std::size_t room = (whole - 4) * 4;
    const std::size_t wide = cpu::has_avx2() ? decode_avx2(in, room, o) : 0;
    const std::size_t used = wide + decode_ssse3(in + wide, room - wide, o + wide / 4 * 3);
    k = used / 4;
    in += used;
    o += k * 3;
  }
#endif
  for (; k < whole; ++k, in += 4, o += 3) {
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

std::string encode(std::string_view data) {
  std::string out;
  append_with(out, data, STD, STD_PAIRS, true);
  return out;
}
void append_encoded(std::string& out, std::string_view data) { append_with(out, data, STD, STD_PAIRS, true); }
std::optional<std::string> decode(std::string_view text) { return decode_with(text, STD_TABLE, true); }
std::string encode_url(std::string_view data) {
  std::string out;
  append_with(out, data, URL, URL_PAIRS, false);
  return out;
}
std::optional<std::string> decode_url(std::string_view text) { return decode_with(text, URL_TABLE, false); }

}  // namespace tamber::base64

#include "support/wire_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vector>

#include "support/cpu.hpp"
#include "support/utf8.hpp"

namespace tamber::wire {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

// Printable ASCII other than the quote and the backslash goes out as it is.
inline bool plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

void append_escaped(std::string& out, std::string_view text, bool ascii_only) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Long runs of plain characters (base64 file content) are found eight bytes at a time and
    // copied in one go.
    std::size_t run = pos + detail::plain_prefix(text.substr(pos));
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > pos) {
      out.append(text.data() + pos, run - pos);
      pos = run;
      if (pos == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (c == 0x7f && ascii_only)) append_u16(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    const char32_t cp = utf8::decode_next(text, pos);
    if (!ascii_only) {
      utf8::append(out, cp);
    } else if (cp < 0x10000) {
      append_u16(out, static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      append_u16(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u16(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    }
  }
  out += '"';
}

void append_value(std::string& out, const json& v, bool canonical_form, const LargeString* large = nullptr) {
  const char* item_sep = canonical_form ? "," : ", ";
  const char* key_sep = canonical_form ? ":" : ": ";
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: append_double(out, v.get<double>()); break;
    case json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      if (large && text.size() >= LARGE_STRING && detail::is_plain(text)) {
        out += '"';
        (*large)(text);
        out += '"';
      } else {
        append_escaped(out, text, !canonical_form);
      }
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        append_value(out, item, canonical_form, large);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      auto emit = [&](const std::string& key, const json& item) {
        if (!first) out += item_sep;
        first = false;
        append_escaped(out, key, !canonical_form);
        out += key_sep;
        append_value(out, item, canonical_form, large);
      };
      if (canonical_form) {
        std::vector<std::pair<const std::string*, const json*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
        for (auto& [k, item] : items) emit(*k, *item);
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) emit(it.key(), it.value());
      }
      out += '}';
      break;
    }
    case json::value_t::binary:
    case json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::size_t size_hint(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : v) n += size_hint(item) + 2;
      return n;
    }
    case json::value_t::object: {
      std::size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 6 + size_hint(it.value());
      return n;
    }
    default: return 24;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {
// Sixty-four at a time where the processor has AVX2 (the same test as below, twice as wide):
// megabyte strings of file content pass here on both sides of every transfer. Returns a
// multiple of 64; the narrower loops below finish the run.
__attribute__((target("avx2"))) inline __m256i needs_look_avx2(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i outside = _mm256_cmpgt_epi8(_mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(0xA0))), _mm256_set1_epi8(-34));
  const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  return _mm256_or_si256(outside, special);
}
__attribute__((target("avx2"))) std::size_t plain_prefix_avx2(const char* p, std::size_t size) {
  std::size_t n = 0;
  for (; size - n >= 64; n += 64) {
    const __m256i look = _mm256_or_si256(needs_look_avx2(p + n), needs_look_avx2(p + n + 32));
    if (!_mm256_testz_si256(look, look)) break;
  }
  return n;
}
}  // namespace
#endif

std::size_t detail::plain_prefix(std::string_view text) {
  std::size_t n = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (text.size() >= 64 && cpu::has_avx2()) n = plain_prefix_avx2(text.data(), text.size());
#endif
#if defined(__SSE2__)
  // Sixteen at a time. Subtracting 0xA0 maps the plain range 0x20..0x7e onto -128..-34 as
  // signed bytes, so one compare finds everything outside it; then the quote and the backslash.
  const __m128i offset = _mm_set1_epi8(static_cast<char>(0xA0)), last_plain = _mm_set1_epi8(-34);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; text.size() - n >= 16; n += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + n));
    const __m128i outside = _mm_cmpgt_epi8(_mm_sub_epi8(v, offset), last_plain);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if (_mm_movemask_epi8(_mm_or_si128(outside, special)) != 0) break;
  }
#endif
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  const auto zero_byte = [](std::uint64_t x) { return (x - ONES) & ~x; };
  for (std::uint64_t w; text.size() - n >= 8; n += 8) {
    std::memcpy(&w, text.data() + n, 8);
    // A quote, a backslash, a control character, DEL or a byte of a multi-byte sequence.
    if (((w | zero_byte(w ^ (ONES * '"')) | zero_byte(w ^ (ONES * '\\')) | zero_byte(w ^ (ONES * 0x7f)) |
          ((w - ONES * 0x20) & ~w)) & HIGHS) != 0)
      break;
  }
  return n;
}

bool detail::is_plain(std::string_view text) {
  std::size_t n = plain_prefix(text);
  while (n < text.size() && plain(static_cast<unsigned char>(text[n]))) ++n;
  return n == text.size();
}

void append_string(std::string& out, std::string_view text) { append_escaped(out, text, true); }

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out the way a Python repr does:
  // positional for exponents -4..15, otherwise d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  int exponent = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exponent);
  bool negative = false;
  if (!mantissa.empty() && mantissa.front() == '-') {
    negative = true;
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int mag = exponent < 0 ? -exponent : exponent;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
}

void append(std::string& out, const json& value) { append_value(out, value, false); }

std::string dumps(const json& value) {
  std::string out;
  out.reserve(size_hint(value));
  append_value(out, value, false);
  return out;
}

std::string canonical(const json& value) {
  std::string out;
  append_value(out, value, true);
  return out;
}

void append_canonical(std::string& out, const json& value) { append_value(out, value, true); }
void append_canonical(std::string& out, const json& value, const LargeString& large) { append_value(out, value, true, &large); }
void append(std::string& out, const json& value, const LargeString& large) { append_value(out, value, false, &large); }

}  // namespace tamber::wire

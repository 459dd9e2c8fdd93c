// The WebSocket and HTTP library's compiled parts, built once here for every program of the
// project (BOOST_BEAST_SEPARATE_COMPILATION), with two of them replaced; every byte of a file
// transfer passes through both, on the sending and the receiving side.
// - The UTF-8 check of incoming text frames. The library's own check goes eight bytes at a time
//   only until the first character outside ASCII and one character at a time after it (a tenth
//   of the development server's time in a download, of the agent's in an upload). This one skips
//   ASCII 32 bytes at a time wherever it occurs and validates the rest by RFC 3629, with the
//   library's behaviour kept: a sequence may be split across calls, and a split one fails as
//   soon as its known bytes are wrong.
// - The masking of client frames (the agent masks what it sends, the server unmasks it): 32
//   bytes at a time where the processor has AVX2, eight at a time otherwise, where the
//   library's goes four at a time.
// The library's test stream is left out: nothing here uses it.
#define BOOST_BEAST_SOURCE  // the explicit instantiations (HTTP parsers) are made here as well
#include <boost/beast/core/detail/config.hpp>
#include <boost/version.hpp>

// The replacements below stand in for internals of this exact release: a new one may have moved
// or changed them, so it must be looked at before the number here is raised.
#if BOOST_VERSION != 108100
#error beast_parts.cpp replaces internals of Boost.Beast as in Boost 1.81: compare them with this Boost before building
#endif

#if defined(BOOST_BEAST_HEADER_ONLY)
#error the library must be built for separate compilation (see src/CMakeLists.txt)
#endif

#include <boost/beast/core/detail/base64.ipp>
#include <boost/beast/core/detail/sha1.ipp>
#include <boost/beast/core/detail/impl/temporary_buffer.ipp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/file_posix.ipp>
#include <boost/beast/core/impl/file_stdio.ipp>
#include <boost/beast/core/impl/file_win32.ipp>
#include <boost/beast/core/impl/flat_static_buffer.ipp>
#include <boost/beast/core/impl/saved_handler.ipp>
#include <boost/beast/core/impl/static_buffer.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/fields.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>
#include <boost/beast/websocket/detail/hybi13.ipp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/pmd_extension.ipp>
#include <boost/beast/websocket/detail/prng.ipp>
#include <boost/beast/websocket/detail/service.ipp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/beast/websocket/impl/error.ipp>
#include <boost/beast/zlib/detail/deflate_stream.ipp>
#include <boost/beast/zlib/detail/inflate_stream.ipp>
#include <boost/beast/zlib/impl/error.ipp>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAMBER_BEAST_AVX2 1
#endif

#include "support/cpu.hpp"

namespace {

#if TAMBER_BEAST_AVX2
// XORs whole 32-byte blocks with the key repeated (a block is a multiple of the key's four bytes,
// so the key's phase is unchanged after it); returns how many bytes were done.
__attribute__((target("avx2"))) std::size_t mask_avx2(unsigned char* p, std::size_t n, std::uint32_t key) {
  const __m256i k = _mm256_set1_epi32(static_cast<int>(key));
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    auto* at = reinterpret_cast<__m256i*>(p + i);
    _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_loadu_si256(at), k));
  }
  return i;
}

__attribute__((target("avx2"))) const std::uint8_t* skip_ascii_avx2(const std::uint8_t* in, const std::uint8_t* end) {
  while (end - in >= 32) {
    const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))));
    if (bits) return in + __builtin_ctz(bits);
    in += 32;
  }
  return in;
}
#endif

// The first byte at or after `in` that is not ASCII, or `end`.
const std::uint8_t* skip_ascii(const std::uint8_t* in, const std::uint8_t* end) {
#if TAMBER_BEAST_AVX2
  if (tamber::cpu::has_avx2()) in = skip_ascii_avx2(in, end);
#endif
  for (; end - in >= 8; in += 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (in < end && *in < 0x80) ++in;
  return in;
}

// The length of the sequence a byte begins, 0 where no sequence may begin (a continuation byte,
// an overlong lead C0/C1, or a lead past U+10FFFF).
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// Whether the first `known` bytes of a sequence can begin a valid character: the second byte's
// range depends on the lead (no overlong forms, no surrogates, nothing past U+10FFFF), the
// others are plain continuation bytes.
bool valid_prefix(const std::uint8_t* p, std::size_t known) {
  if (sequence_length(p[0]) == 0) return false;
  if (known < 2) return true;
  std::uint8_t low = 0x80, high = 0xBF;
  switch (p[0]) {
    case 0xE0: low = 0xA0; break;
    case 0xED: high = 0x9F; break;
    case 0xF0: low = 0x90; break;
    case 0xF4: high = 0x8F; break;
    default: break;
  }
  if (p[1] < low || p[1] > high) return false;
  for (std::size_t i = 2; i < known; ++i)
    if ((p[i] & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = static_cast<unsigned char>(key);
  prepared[1] = static_cast<unsigned char>(key >> 8);
  prepared[2] = static_cast<unsigned char>(key >> 16);
  prepared[3] = static_cast<unsigned char>(key >> 24);
}

// Byte i of the buffer is XORed with key[i % 4]; a buffer whose length is not a multiple of four
// leaves the key rotated so that the next buffer of the frame carries on where this one ended.
void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<unsigned char*>(b.data());
  const std::size_t n = b.size();
  std::uint32_t k32;
  std::memcpy(&k32, key.data(), 4);
  std::size_t i = 0;
#if TAMBER_BEAST_AVX2
  if (tamber::cpu::has_avx2()) i = mask_avx2(p, n, k32);
#endif
  const std::uint64_t k64 = k32 | static_cast<std::uint64_t>(k32) << 32;
  for (; n - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= k64;
    std::memcpy(p + i, &word, 8);
  }
  const std::size_t rest = n - i;  // under eight
  for (std::size_t j = 0; j < rest; ++j) p[i + j] ^= key[j % 4];
  const prepared_key was = key;
  for (std::size_t j = 0; j < 4; ++j) key[j] = was[(j + rest) % 4];
}

void utf8_checker::reset() {
  need_ = 0;
  p_ = cp_;
}

bool utf8_checker::finish() {
  const bool complete = need_ == 0;
  reset();
  return complete;
}

bool utf8_checker::write(std::uint8_t const* in, std::size_t size) {
  const std::uint8_t* const end = in + size;
  if (need_ > 0) {  // a sequence begun in an earlier piece
    while (need_ > 0 && in < end) {
      *p_++ = *in++;
      --need_;
    }
    const auto known = static_cast<std::size_t>(p_ - cp_);
    if (!valid_prefix(cp_, known)) return false;
    if (need_ > 0) return true;
    p_ = cp_;
  }
  while (in < end) {
    in = skip_ascii(in, end);
    if (in == end) break;
    const std::size_t length = sequence_length(*in);
    const auto left = static_cast<std::size_t>(end - in);
    if (length == 0) return false;
    if (left < length) {  // split: keep what there is for the next piece
      if (!valid_prefix(in, left)) return false;
      std::memcpy(cp_, in, left);
      p_ = cp_ + left;
      need_ = length - left;
      return true;
    }
    if (!valid_prefix(in, length)) return false;
    in += length;
  }
  return true;
}

bool check_utf8(char const* p, std::size_t n) {
  utf8_checker checker;
  if (!checker.write(reinterpret_cast<const std::uint8_t*>(p), n)) return false;
  return checker.finish();
}

}  // namespace boost::beast::websocket::detail

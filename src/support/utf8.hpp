#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamber::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at text[pos], advancing pos. Invalid input yields REPLACEMENT and
// skips the maximal ill-formed subpart, the way Unicode recommends (and Python's "replace" does).
char32_t decode_next(std::string_view text, std::size_t& pos);

// True when text is well-formed UTF-8.
bool valid(std::string_view text);

// Re-encodes text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Keeps the well-formed sequences of text and drops the invalid bytes.
std::string drop_invalid(std::string_view text);

void append(std::string& out, char32_t cp);

}  // namespace tamber::utf8

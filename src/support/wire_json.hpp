#pragma once
// The JSON text the server reads: ", " and ": " separators, pure ASCII (every other character
// as \uXXXX, astral ones as surrogate pairs), invalid UTF-8 as U+FFFD, and floats in the
// shortest round-trip form with ".0" on whole numbers. Byte lengths of this text are the
// sizes the protocol counts (chunking), so it must be exact.
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamber {

using json = nlohmann::ordered_json;

namespace wire {

// The wire form of a JSON value.
std::string dumps(const json& value);

// Appends the wire form of value to out.
void append(std::string& out, const json& value);

// About the length of value's wire text (exact for plain ASCII strings, a guess for numbers), so
// that a large reply is written into one buffer instead of growing and copying it a dozen times.
std::size_t size_hint(const json& value);

// Appends the quoted, escaped form of a (possibly invalid) UTF-8 string.
void append_string(std::string& out, std::string_view text);

// Appends a double in the shortest form that reads back to the same value.
void append_double(std::string& out, double value);

// Canonical text for hashing: keys sorted, no whitespace, UTF-8 kept as it is.
std::string canonical(const json& value);
void append_canonical(std::string& out, const json& value);

// Strings this long or longer that need no escaping (file content) can be left where they are:
// the writers below write their opening quote, call `large` with the string instead of copying
// it, and go on with its closing quote. So out's text with each large string put back after the
// quote written before the call is the whole text, which can be sent or hashed in pieces.
inline constexpr std::size_t LARGE_STRING = 4096;
using LargeString = std::function<void(const std::string&)>;
void append(std::string& out, const json& value, const LargeString& large);
void append_canonical(std::string& out, const json& value, const LargeString& large);

// Parses text; nullopt on any syntax error (never throws).
std::optional<json> parse(std::string_view text);

namespace detail {
// The length of text's leading run of whole eight-byte blocks of printable ASCII other than the
// quote and the backslash (what both directions copy without a look at each character).
std::size_t plain_prefix(std::string_view text);
// Whether text goes into a wire string as it is (nothing in it to escape).
bool is_plain(std::string_view text);
}  // namespace detail

}  // namespace wire
}  // namespace tamber

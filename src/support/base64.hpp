#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tamber::base64 {

std::string encode(std::string_view data);
// Appends data's text to out. Pieces whose sizes are multiples of three append to the text of
// the whole (file content read piece by piece is encoded while it is still in the cache).
void append_encoded(std::string& out, std::string_view data);
// Strict standard alphabet with padding; nullopt on anything else.
std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet without padding (JWT segments).
std::string encode_url(std::string_view data);
// Accepts URL-safe text with or without padding.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace tamber::base64

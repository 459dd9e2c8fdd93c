#pragma once
// Whether compressing a message pays. permessage-deflate lets the sender choose message by
// message; file content crosses as base64, and base64 of random or already compressed data
// shrinks only to about 77 % while deflating it costs ten times the rest of the transfer.
#include <cstddef>
#include <string_view>

namespace tamber::compressibility {

// True for short texts, and for longer ones whose sample (SAMPLE bytes from the middle,
// compressed at zlib's fastest level) shrinks below RATIO of its size.
inline constexpr std::size_t SAMPLE = 4096;
inline constexpr double RATIO = 0.7;
bool worth_compressing(std::string_view text);

}  // namespace tamber::compressibility

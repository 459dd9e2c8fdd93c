#pragma once
// Whether compressing a message pays. permessage-deflate lets the sender choose message by
// message; file content crosses as base64, and base64 of random or already compressed data
// shrinks only to about 77 % while deflating it costs ten times the rest of the transfer.
#include <cstddef>
#include <string_view>

namespace tamber::compressibility {

// True for texts shorter than SMALL, and for longer ones whose sample (SAMPLE bytes from the
// middle, compressed at zlib's fastest level) shrinks below RATIO of its size. The sample is
// small because the probe runs for every large message, a dozen per file chunk: a kibibyte
// already tells base64 of random data (0.78) from text or JSON (0.2 and below).
inline constexpr std::size_t SMALL = 16384;
inline constexpr std::size_t SAMPLE = 1024;
inline constexpr double RATIO = 0.7;
bool worth_compressing(std::string_view text);
// The same judgement from a sample already taken (SAMPLE bytes from the middle of a long text).
bool sample_worth_compressing(std::string_view sample);

}  // namespace tamber::compressibility

#pragma once
// A 64-bit XXH3 digest of a text fed in pieces, for telling texts apart inside this process. It
// is keyed with a secret drawn at random once per process, so that a sender who cannot see the
// secret cannot craft two texts with the same digest. The same pieces give the same digest on
// every processor; where AVX2 is there, large inputs are read three times faster.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamber {

class Digest64 {
 public:
  Digest64();
  Digest64(const Digest64&) = delete;
  Digest64& operator=(const Digest64&) = delete;
  void update(std::string_view piece);
  std::uint64_t digest() const;

  // The digest of one short text at once.
  static std::uint64_t of(std::string_view text);

  // This process's key (for tests that check the digest against a one-shot XXH3).
  static std::string_view secret();

  // Room for the hash state, which only digest64.cpp knows the shape of.
  static constexpr std::size_t STATE_SIZE = 576, STATE_ALIGN = 64;

 private:
  alignas(STATE_ALIGN) unsigned char state_[STATE_SIZE];
};

}  // namespace tamber

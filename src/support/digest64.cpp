#include "support/digest64.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <openssl/rand.h>

#include <array>
#include <new>
#include <stdexcept>

#include "support/cpu.hpp"

namespace tamber {

static_assert(sizeof(XXH3_state_t) == Digest64::STATE_SIZE && alignof(XXH3_state_t) <= Digest64::STATE_ALIGN);

namespace digest64_detail {
XXH_errorcode update_avx2(XXH3_state_t* state, const void* input, std::size_t length);
}

namespace {
XXH3_state_t* state_of(unsigned char* storage) { return std::launder(reinterpret_cast<XXH3_state_t*>(storage)); }

// XXH3's own size for a custom secret; the state keeps a pointer to it, so it lives as long as
// the process.
const std::array<unsigned char, XXH3_SECRET_DEFAULT_SIZE>& process_secret() {
  static const auto secret = [] {
    std::array<unsigned char, XXH3_SECRET_DEFAULT_SIZE> s{};
    if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) throw std::runtime_error("no random bytes for the digest key");
    return s;
  }();
  return secret;
}
}  // namespace

Digest64::Digest64() {
  const auto& secret = process_secret();
  XXH3_64bits_reset_withSecret(new (state_) XXH3_state_t, secret.data(), secret.size());
}

std::uint64_t Digest64::of(std::string_view text) {
  const auto& secret = process_secret();
  return XXH3_64bits_withSecret(text.data(), text.size(), secret.data(), secret.size());
}

std::string_view Digest64::secret() {
  const auto& s = process_secret();
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

void Digest64::update(std::string_view piece) {
#if defined(__x86_64__)
  if (cpu::has_avx2()) {
    digest64_detail::update_avx2(state_of(state_), piece.data(), piece.size());
    return;
  }
#endif
  XXH3_64bits_update(state_of(state_), piece.data(), piece.size());
}

std::uint64_t Digest64::digest() const {
  return XXH3_64bits_digest(std::launder(reinterpret_cast<const XXH3_state_t*>(state_)));
}

}  // namespace tamber

#include "support/digest64.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

#include "support/cpu.hpp"

namespace tamber {

static_assert(sizeof(XXH3_state_t) == Digest64::STATE_SIZE && alignof(XXH3_state_t) <= Digest64::STATE_ALIGN);

namespace digest64_detail {
XXH_errorcode update_avx2(XXH3_state_t* state, const void* input, std::size_t length);
}

namespace {
XXH3_state_t* state_of(unsigned char* storage) { return std::launder(reinterpret_cast<XXH3_state_t*>(storage)); }
}  // namespace

Digest64::Digest64() { XXH3_64bits_reset(new (state_) XXH3_state_t); }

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

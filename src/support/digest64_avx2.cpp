// The same hash as digest64.cpp, compiled for AVX2 and called only where the processor has it.
// Nothing here may be an inline function shared with other files (the linker could keep this
// file's AVX2 copy for everyone): the hash's functions are all file-local, and only C headers
// come in with it.
// The build gives this file alone -mavx2 (src/CMakeLists.txt).
#if defined(__AVX2__)
#include <immintrin.h>
#define XXH_VECTOR 2  // XXH_AVX2
#endif
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tamber::digest64_detail {

static_assert(sizeof(XXH3_state_t) == 576, "the state must be laid out as in digest64.cpp");

XXH_errorcode update_avx2(XXH3_state_t* state, const void* input, size_t length) {
  return XXH3_64bits_update(state, input, length);
}

}  // namespace tamber::digest64_detail

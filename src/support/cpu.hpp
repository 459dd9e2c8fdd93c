#pragma once
// What the processor offers beyond the build's baseline, asked once. Vector paths compiled for
// a wider instruction set are taken only where this says the processor has it.
namespace tamber::cpu {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#else
inline bool has_avx2() { return false; }
#endif

}  // namespace tamber::cpu

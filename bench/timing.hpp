#pragma once
// Small timing helpers shared by the end-to-end benchmark drivers.
#include <algorithm>
#include <chrono>
#include <vector>

namespace tamber::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The wall time of f() in seconds.
template <typename F>
double time_s(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
double time_ms(F f) {
  return time_s(f) * 1000.0;
}

}  // namespace tamber::bench

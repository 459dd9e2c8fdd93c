// The wire writer on the shapes it meets most: a register message and a large file listing.
#include <benchmark/benchmark.h>

#include "support/wire_json.hpp"

using tamber::json;

static json listing(int n) {
  json files = json::array();
  for (int i = 0; i < n; ++i)
    files.push_back({{"name", "f\xc3\xa9" + std::to_string(i)}, {"path", "/tmp/f" + std::to_string(i)}, {"size", i * 1000},
                     {"modified", "2026-12-15T14:04:33.711440"}, {"permissions", "644"}, {"type", "file"}});
  return json{{"path", "/tmp"}, {"files", files}, {"directories", json::array()}};
}

static void BM_DumpsListing(benchmark::State& state) {
  const json v = listing(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = tamber::wire::dumps(v);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpsListing)->Arg(100)->Arg(10000);

static void BM_NlohmannDumpListing(benchmark::State& state) {  // reference: the library's own writer
  const json v = listing(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = v.dump(-1, ' ', true);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDumpListing)->Arg(100)->Arg(10000);

// The wire writer and reader on the shapes they meet most (a register message, a large file
// listing, a download reply), base64 on a file chunk, and the probe that decides whether a
// large message is compressed.
#include <benchmark/benchmark.h>

#include <random>

#include "support/base64.hpp"
#include "support/compressibility.hpp"
#include "support/wire_json.hpp"

using tamber::json;

static json listing(int n) {
  json files = json::array();
  for (int i = 0; i < n; ++i)
    files.push_back({{"name", "f\xc3\xa9" + std::to_string(i)}, {"path", "/tmp/f" + std::to_string(i)}, {"size", i * 1000},
                     {"modified", "2026-12-15T14:04:33.711440"}, {"permissions", "644"}, {"type", "file"}});
  return json{{"path", "/tmp"}, {"files", files}, {"directories", json::array()}};
}

// Writes v with `write` on every iteration, counting the bytes written.
template <typename Write>
static void time_writer(benchmark::State& state, const json& v, Write write) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write(v);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

static void BM_DumpsListing(benchmark::State& state) {
  time_writer(state, listing(static_cast<int>(state.range(0))), [](const json& v) { return tamber::wire::dumps(v); });
}
BENCHMARK(BM_DumpsListing)->Arg(100)->Arg(10000);

static void BM_NlohmannDumpListing(benchmark::State& state) {  // reference: the library's own writer
  time_writer(state, listing(static_cast<int>(state.range(0))), [](const json& v) { return v.dump(-1, ' ', true); });
}
BENCHMARK(BM_NlohmannDumpListing)->Arg(100)->Arg(10000);

// A download reply: half a mebibyte of file content as base64, the shape that dominates transfers.
static std::string download_reply() {
  std::string blob;
  for (unsigned i = 0; i < (1u << 19) / 3 * 4; ++i) blob += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7919u % 64];
  return tamber::wire::dumps(json{{"type", "result"}, {"call_id", "c-1"},
                                  {"result", {{"success", true}, {"chunk_index", 3}, {"chunk_data", blob}, {"chunk_size", 524288}}}});
}

static void BM_DumpsDownloadReply(benchmark::State& state) {
  time_writer(state, *tamber::wire::parse(download_reply()), [](const json& v) { return tamber::wire::dumps(v); });
}

// Reads text with `read` on every iteration.
template <typename Read>
static void time_reader(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_DumpsDownloadReply);

static void BM_ParseDownloadReply(benchmark::State& state) {
  time_reader(state, download_reply(), [](const std::string& t) { return tamber::wire::parse(t); });
}
BENCHMARK(BM_ParseDownloadReply);

static void BM_NlohmannParseDownloadReply(benchmark::State& state) {  // reference: the library's own reader
  time_reader(state, download_reply(), [](const std::string& t) { return json::parse(t); });
}
BENCHMARK(BM_NlohmannParseDownloadReply);

static void BM_ParseListing(benchmark::State& state) {
  time_reader(state, tamber::wire::dumps(listing(10000)), [](const std::string& t) { return tamber::wire::parse(t); });
}
BENCHMARK(BM_ParseListing);

static void BM_NlohmannParseListing(benchmark::State& state) {
  time_reader(state, tamber::wire::dumps(listing(10000)), [](const std::string& t) { return json::parse(t); });
}
BENCHMARK(BM_NlohmannParseListing);

static void BM_Base64EncodeChunk(benchmark::State& state) {  // a 512 KiB file chunk
  std::string data(1 << 19, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  for (auto _ : state) benchmark::DoNotOptimize(tamber::base64::encode(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_Base64EncodeChunk);

static void BM_Base64DecodeChunk(benchmark::State& state) {
  std::string data(1 << 19, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string text = tamber::base64::encode(data);
  for (auto _ : state) benchmark::DoNotOptimize(tamber::base64::decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_Base64DecodeChunk);

static void BM_CompressibilityProbe(benchmark::State& state) {  // asked once per message over 16 KiB
  std::mt19937_64 rng(5);
  std::string data(49152, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string text = tamber::base64::encode(data);
  for (auto _ : state) benchmark::DoNotOptimize(tamber::compressibility::worth_compressing(text));
}
BENCHMARK(BM_CompressibilityProbe);

#include "support/compressibility.hpp"

#include <zlib.h>

#include <array>

namespace tamber::compressibility {
namespace {

// One compressor per thread, reset between samples: setting one up costs more than a sample.
struct Probe {
  z_stream z{};
  bool ready = false;
  Probe() { ready = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Probe() {
    if (ready) deflateEnd(&z);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
};

}  // namespace

bool worth_compressing(std::string_view text) {
  if (text.size() < SMALL) return true;
  return sample_worth_compressing(text.substr(text.size() / 2 - SAMPLE / 2, SAMPLE));
}

bool sample_worth_compressing(std::string_view sample) {
  sample = sample.substr(0, SAMPLE);
  thread_local Probe probe;
  if (!probe.ready || deflateReset(&probe.z) != Z_OK) return true;
  std::array<unsigned char, SAMPLE + 512> out;  // deflate's bound for SAMPLE bytes fits
  probe.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sample.data()));
  probe.z.avail_in = static_cast<uInt>(sample.size());
  probe.z.next_out = out.data();
  probe.z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&probe.z, Z_FINISH) != Z_STREAM_END) return true;
  return static_cast<double>(probe.z.total_out) < RATIO * static_cast<double>(sample.size());
}

}  // namespace tamber::compressibility

// Fuzz target: the reader of JSON from outside peers (Docker, Kubernetes, relayed pages). It
// must never crash or recurse without bound, and what it accepts must survive a round trip
// through the wire writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/outside_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json parsed;
  try {
    parsed = wire::parse_outside(text, 1u << 20);
  } catch (const wire::OutsideJsonError&) {
    return 0;
  }
  const auto again = wire::parse(wire::dumps(parsed));
  if (!again || *again != parsed) std::abort();
  return 0;
}

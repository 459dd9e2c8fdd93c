#pragma once
// JSON from outside (a Docker daemon, a Kubernetes API server, a relayed web server): the wire
// reader (nesting capped, repeated keys found in linear time) behind a size limit.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "support/wire_json.hpp"

namespace tamber::wire {

struct OutsideJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_OUTSIDE_JSON = 512u << 20;

// Throws OutsideJsonError when the text is longer than max_bytes or is not JSON.
json parse_outside(std::string_view text, std::size_t max_bytes = MAX_OUTSIDE_JSON);

}  // namespace tamber::wire

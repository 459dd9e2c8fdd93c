#pragma once
#include "support/wire_json.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}

namespace tamber::metadata {

// The host description sent with every register message and metrics reply. Made once by the
// process with what it was told; read fresh each time.
class HostMetadata {
 public:
  // no_updates: the agent was told not to update itself, so it offers no package type.
  HostMetadata(platforms::AbstractPlatform* platform, bool no_updates) : platform_(platform), no_updates_(no_updates) {}
  // Throws on a system the agent does not support (no platform).
  json read() const;

 private:
  platforms::AbstractPlatform* platform_;
  bool no_updates_;
};

}  // namespace tamber::metadata

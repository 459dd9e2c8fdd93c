#pragma once
#include "support/wire_json.hpp"

namespace tamber::metadata {

// The host description sent with every register message; read fresh each time.
json get_metadata();

}  // namespace tamber::metadata

#pragma once
// The shapes of inventory records that every system's listings produce.
#include <string>

#include "support/wire_json.hpp"

namespace tamber::platforms::inventory {

// An installed application as the agent reports it.
json application_record(std::string name, std::string version, std::string publisher = "", std::string install_date = "",
                        std::string size = "", std::string location = "");
// A size in bytes as text with two decimals and a binary unit ("1.50 MB").
std::string format_size(double bytes);

}  // namespace tamber::platforms::inventory

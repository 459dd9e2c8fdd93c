#include "platforms/win32/parsers.hpp"

#include <algorithm>
#include <cctype>

#include "platforms/inventory.hpp"
#include "support/text.hpp"

namespace tamber::platforms::win32 {

using inventory::format_size;

json parse_windows_applications(const std::string& json_text) {
  json apps = json::array();
  json parsed = json::parse(json_text);
  if (parsed.is_object()) parsed = json::array({parsed});
  for (const auto& e : parsed) {
    if (!e.is_object()) continue;
    auto value = [&](const char* key) { return e.contains(key) ? e[key] : json(nullptr); };
    json r = json::object();
    r["name"] = value("DisplayName");
    r["version"] = value("DisplayVersion");
    r["publisher"] = value("Publisher");
    r["install_date"] = value("InstallDate");
    const json size = value("EstimatedSize");
    r["size"] = size.is_number() && size.get<double>() != 0 ? json(format_size(size.get<double>() * 1024)) : json("");
    r["location"] = value("InstallLocation");
    apps.push_back(std::move(r));
  }
  return apps;
}

json parse_windows_updates(const std::string& json_text) {
  if (text::trim(json_text).empty()) return json::array();
  json parsed = json::parse(json_text);
  if (parsed.is_null()) return json::array();
  if (parsed.is_object()) return json::array({parsed});
  return parsed;
}

bool windows_session_has_tray(const std::string& query_output) {
  std::string lowered = query_output;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return lowered.find("active") != std::string::npos &&
         (lowered.find("console") != std::string::npos || lowered.find("rdp-tcp") != std::string::npos);
}

}  // namespace tamber::platforms::win32

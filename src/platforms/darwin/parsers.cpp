#include "platforms/darwin/parsers.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>

#include "platforms/inventory.hpp"
#include "support/text.hpp"

namespace tamber::platforms::darwin {
namespace {

using inventory::application_record;
using text::lines_of;
using text::lower;
using text::trim;

bool blank(const std::string& s) { return trim(s).empty(); }

}  // namespace

json parse_macos_applications(const std::string& json_text, const MacProbes& probes) {
  json apps = json::array();
  const json parsed = json::parse(json_text);
  const json list = parsed.value("SPApplicationsDataType", json::array());
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    const std::string name = e.value("_name", std::string());
    const std::string path = e.value("path", std::string());
    std::string lower_path = path;
    std::transform(lower_path.begin(), lower_path.end(), lower_path.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.empty() || path.empty() || lower_path.find("/applications/") == std::string::npos) continue;
    if (name.starts_with("com.") || name.starts_with("org.")) continue;
    std::string publisher = probes.codesign_publisher ? probes.codesign_publisher(path) : "";
    if (publisher.empty()) {
      const std::string from = e.value("obtained_from", std::string());
      if (from == "apple") publisher = "Apple";
      else if (from == "mac_app_store") publisher = "Mac App Store";
      else if (from == "ios_app_store") publisher = "iOS App Store";
      else if (from == "identified_developer") publisher = "Signed Developer";
      else if (from.empty()) publisher = "Unknown";
      else {
        bool word_start = true;
        for (char c : from) {
          const char out = c == '_' ? ' ' : c;
          publisher += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(out)))
                                  : static_cast<char>(std::tolower(static_cast<unsigned char>(out)));
          word_start = out == ' ';
        }
      }
    }
    apps.push_back(application_record(name, e.value("version", std::string()), publisher, e.value("lastModified", std::string()),
                          probes.size ? probes.size(path) : "", path));
  }
  return apps;
}

json parse_softwareupdate_list(const std::string& output) {
  json updates = json::array();
  std::optional<json> open;
  static const std::regex size_pattern(R"(([0-9]+(?:\.[0-9]+)?)\s*(MB|GB))");
  for (const auto& line : lines_of(output)) {
    if (line.starts_with("*") || line.starts_with("   *")) {
      if (open) updates.push_back(std::move(*open));
      std::string text = line;
      const auto b = text.find_first_not_of("* ");
      text = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of("* ") - b + 1);
      const auto dash = text.find('-');
      const std::string id = trim(dash == std::string::npos ? text : text.substr(0, dash));
      const std::string title = trim(dash == std::string::npos ? text : text.substr(dash + 1));
      const bool security = lower(text).find("security") != std::string::npos;
      json r = json::object();
      r["id"] = id;
      r["title"] = title;
      r["type"] = security ? "Security" : "Update";
      r["severity"] = security ? "Important" : "Normal";
      r["size_mb"] = 0;
      r["description"] = "";
      r["reboot_required"] = lower(line).find("restart") != std::string::npos;
      open = std::move(r);
      continue;
    }
    if (!open || blank(line)) continue;
    std::smatch m;
    if ((lower(line).find("size") != std::string::npos || line.find("MB") != std::string::npos || line.find("GB") != std::string::npos) &&
        std::regex_search(line, m, size_pattern)) {
      double mb = std::stod(m[1].str()) * (m[2].str() == "GB" ? 1024 : 1);
      (*open)["size_mb"] = std::round(mb * 100) / 100;
    } else {
      (*open)["description"] = (*open)["description"].get<std::string>() + trim(line) + " ";
    }
  }
  if (open) updates.push_back(std::move(*open));
  return updates;
}

std::optional<std::string> macos_gui_session_user(const std::string& session_id) {
  if (!session_id.starts_with("gui_") || session_id.size() == 4) return std::nullopt;
  return session_id.substr(4);
}

}  // namespace tamber::platforms::darwin

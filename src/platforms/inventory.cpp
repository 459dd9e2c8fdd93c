#include "platforms/inventory.hpp"

#include <cstdio>

namespace tamber::platforms::inventory {

json application_record(std::string name, std::string version, std::string publisher, std::string install_date,
                        std::string size, std::string location) {
  json r = json::object();
  r["name"] = std::move(name);
  r["version"] = std::move(version);
  r["publisher"] = std::move(publisher);
  r["install_date"] = std::move(install_date);
  r["size"] = std::move(size);
  r["location"] = std::move(location);
  return r;
}

std::string format_size(double bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  char buf[64];
  for (const char* unit : units) {
    if (bytes < 1024.0) {
      std::snprintf(buf, sizeof buf, "%.2f %s", bytes, unit);
      return buf;
    }
    bytes /= 1024.0;
  }
  std::snprintf(buf, sizeof buf, "%.2f PB", bytes);
  return buf;
}

}  // namespace tamber::platforms::inventory

#include "metadata.hpp"

#include <stdexcept>

#include "platforms/abstract_platform.hpp"
#include "platforms/runtime.hpp"

namespace tamber::metadata {

json HostMetadata::read() const {
  auto* platform = platform_;
  if (!platform) throw std::runtime_error("unsupported operating system");
  json m = json::object();
  m["name"] = platforms::get_hostname();
  m["os_type"] = platforms::get_platform_type();
  m["os_family"] = platform->get_operating_system();
  m["os_arch"] = platforms::get_operating_system_architecture();
  const auto& version = platforms::version_info().version;
  m["agent_version"] = version ? json(*version) : json(nullptr);
  if (no_updates_) {
    m["update_pkg_type"] = "";
  } else {
    auto pkg = platform->get_supported_package_type();
    m["update_pkg_type"] = pkg ? json(*pkg) : json(nullptr);
  }
  return m;
}

}  // namespace tamber::metadata

#include "services/user_session_service.hpp"

namespace tamber::services {
bool setting_is_off(const json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>() == "0";
  return false;
}

bool system_tray_enabled(const json& settings) {
  if (!settings.is_object()) return true;
  auto it = settings.find("system_tray");
  return it == settings.end() || !setting_is_off(*it);
}

}  // namespace tamber::services

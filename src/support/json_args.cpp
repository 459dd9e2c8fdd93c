#include "support/json_args.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tamber::args {
namespace {

bool all_digits(const std::string& s, std::size_t shorter_than) {
  return !s.empty() && s.size() < shorter_than &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string text_of(const json& v, std::string_view if_null) {
  if (v.is_null()) return std::string(if_null);
  return v.is_string() ? v.get<std::string>() : wire::dumps(v);
}

std::string text_or_empty(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json data_keys(const json& message) {
  json keys = json::array();
  const auto it = message.find("data");
  if (it != message.end() && it->is_object())
    for (const auto& [key, value] : it->items()) keys.push_back(key);
  return keys;
}

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::optional<long long> pid_parameter(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string() && all_digits(v.get_ref<const std::string&>(), 12)) return std::stoll(v.get<std::string>());
  return std::nullopt;
}

int history_days(const json& v) {
  long long days = 30;
  if (v.is_number()) days = static_cast<long long>(std::floor(v.get<double>()));
  else if (v.is_string() && all_digits(v.get_ref<const std::string&>(), 9)) days = std::stoll(v.get<std::string>());
  return static_cast<int>(std::clamp(days, 1LL, 3650LL));
}

}  // namespace tamber::args

#pragma once
// Readers for the arguments of a message or a function call: one reading of each kind of value
// for every handler and function.
#include <optional>
#include <string>
#include <string_view>

#include "support/wire_json.hpp"

namespace tamber::args {

// A value as text: a string as it stands, null as `if_null`, anything else as its JSON text.
std::string text_of(const json& v, std::string_view if_null = "None");
// A text member of an object; "" when it is missing or not text.
std::string text_or_empty(const json& object, const char* key);
// The keys of a message's "data" object, as a JSON array (for log lines); empty without one.
json data_keys(const json& message);
// A value's truth as the server means it: null, false, 0, "" and empty containers are false.
bool truthy(const json& v);
// A process id: a whole number, or its digits as text.
std::optional<long long> pid_parameter(const json& v);
// Whole days, one to ten years; anything else falls back to the default month.
int history_days(const json& v);

}  // namespace tamber::args

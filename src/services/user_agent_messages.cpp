#include "services/user_agent_messages.hpp"

#include <stdexcept>

namespace tamber::services::user_agent_messages {
namespace {

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text(const json& object, const char* key, bool required = false) {
  const json* v = member(object, key);
  if (!v || v->is_null()) {
    if (required) throw Refused(std::string("no ") + key);
    return "";
  }
  if (!v->is_string()) throw Refused(std::string(key) + " is not text");
  return v->get<std::string>();
}

long long integer(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return 0;
  if (!v->is_number_integer()) throw Refused(std::string(key) + " is not an integer");
  return v->get<long long>();
}

std::vector<Monitor> monitors_of(const json* list) {
  std::vector<Monitor> out;
  if (!list) return out;
  if (!list->is_array() || list->size() > MAX_MONITORS) throw Refused("monitors is not a list of at most 64");
  for (const auto& m : *list) {
    if (!m.is_object()) throw Refused("a monitor is not an object");
    Monitor r;
    r.index = integer(m, "index");
    r.width = integer(m, "width");
    r.height = integer(m, "height");
    r.left = integer(m, "left");
    r.top = integer(m, "top");
    const json* name = member(m, "name");
    if (name && (!name->is_string() || name->get_ref<const std::string&>().size() > MAX_NAME))
      throw Refused("a monitor's name is not text of at most 256 bytes");
    r.name = name ? name->get<std::string>() : "Monitor " + std::to_string(r.index);
    const json* primary = member(m, "primary");
    if (primary && !primary->is_boolean()) throw Refused("a monitor's primary is not true or false");
    r.primary = primary && primary->get<bool>();
    out.push_back(std::move(r));
  }
  return out;
}

Message read_webrtc_event(const json& message) {
  const json* data = member(message, "data");
  if (!data || !data->is_object()) throw Refused("data is not an object");
  const auto kind = text(*data, "type");
  if (kind == "monitors_list") return WebrtcMonitors{monitors_of(member(*data, "monitors"))};
  if (kind == "session_started") {
    const json* offer = member(*data, "offer");
    if (!offer || !offer->is_object()) throw Refused("offer is not an object");
    return WebrtcOffer{text(*data, "session_id", true), text(*offer, "type", true), text(*offer, "sdp", true)};
  }
  if (kind == "session_stopped") return WebrtcStopped{text(*data, "session_id")};
  if (kind == "error") return WebrtcError{text(*data, "error")};
  return Unknown{"webrtc_event " + kind};
}

Message read_known(const std::string& type, const json& message) {
  if (type == "command_response") {
    CommandResponse r;
    r.command = text(message, "command");
    r.request_id = text(message, "request_id");
    if (const json* parts = member(message, "result_parts")) {
      if (!parts->is_number_unsigned()) throw Refused("result_parts is not a count");
      r.result_parts = parts->get<std::size_t>();
    } else if (const json* result = member(message, "result")) {
      if (!result->is_object()) throw Refused("result is not an object");
      r.result = *result;
    } else {
      r.result = json::object();
    }
    return r;
  }
  if (type == "command_response_part") {
    const json* index = member(message, "index");
    if (!index || !index->is_number_unsigned()) throw Refused("index is not a count");
    return CommandResponsePart{text(message, "request_id", true), index->get<std::size_t>(), text(message, "data", true)};
  }
  if (type == "webrtc_event") return read_webrtc_event(message);
  if (type == "websocket_message") {
    const json* data = member(message, "data");
    if (!data || !data->is_object() || text(*data, "type") != "monitor_list")
      throw Refused("only a monitor_list passes through");
    return MonitorList{monitors_of(member(*data, "monitors"))};
  }
  if (type == "get_monitors") return GetMonitors{text(message, "target_session_id")};
  if (type == "command") return CommandNote{text(message, "command")};
  return Unknown{type};
}

}  // namespace

json records(const std::vector<Monitor>& monitors, bool full) {
  json out = json::array();
  for (const auto& m : monitors) {
    json r = json::object();
    r["index"] = m.index;
    r["width"] = m.width;
    r["height"] = m.height;
    if (full) {
      r["left"] = m.left;
      r["top"] = m.top;
    }
    r["name"] = m.name;
    r["primary"] = m.primary;
    out.push_back(std::move(r));
  }
  return out;
}

Message read(const json& message) {
  std::string type;
  try {
    type = text(message, "type");
    return read_known(type, message);
  } catch (const std::exception& e) {
    return Malformed{type, e.what()};
  }
}

}  // namespace tamber::services::user_agent_messages

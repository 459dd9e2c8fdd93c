#include "communication/command_key.hpp"

#include <openssl/sha.h>

namespace tamber::communication {
namespace {

std::string sha256_hex16(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string command_key(const std::string& type, const json& message) {
  static const char* always_unique[] = {"webrtc_ice_candidate", "execute_resource_command", "get_resource_commands"};
  for (auto t : always_unique)
    if (type == t) return "";
  // Two keystrokes that happen to be equal are still two keystrokes.
  if (type == "call" && message.is_object() && message.value("function", json()) == "send_terminal_input") return "";
  json fields = json::object();
  bool has_call_fields = false;
  if (message.is_object())
    for (const char* k : {"args", "kwargs", "function"})
      if (auto it = message.find(k); it != message.end()) {
        fields[k] = *it;
        has_call_fields = true;
      }
  if (!has_call_fields && type != "update" && message.is_object()) {
    // Requests without call fields differ by their other fields (a URL, a session id): two
    // different requests must both run.
    fields = message;
    fields.erase("type");
  }
  return type + ":" + sha256_hex16(wire::canonical(fields));
}

IncomingMessage classify_message(std::string_view text) {
  IncomingMessage in;
  auto parsed = wire::parse(text);
  if (!parsed) return in;
  in.message = std::move(*parsed);
  if (in.message.is_object())
    if (auto it = in.message.find("type"); it != in.message.end() && it->is_string()) in.type = it->get<std::string>();
  if (in.type.empty() || in.type == "ack") {
    in.verdict = IncomingMessage::Verdict::skip;
    return in;
  }
  in.verdict = IncomingMessage::Verdict::dispatch;
  in.key = command_key(in.type, in.message);
  return in;
}

}  // namespace tamber::communication

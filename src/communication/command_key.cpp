#include "communication/command_key.hpp"

#include <algorithm>
#include <vector>

#include "support/digest64.hpp"

namespace tamber::communication {
namespace {

// The key is only compared inside this process: a 64-bit XXH3 keyed with a secret of this
// process reads the megabyte of an upload_chunk's arguments more than ten times faster than
// SHA-256 did (this runs for every message before it is dispatched), and a sender who cannot
// see the key cannot make a request collide with another one and have it dropped.
std::string hex16(std::uint64_t digest) {
  static const char* hex = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, digest >>= 4) out[static_cast<std::size_t>(i)] = hex[digest & 15];
  return out;
}

// The digest of the canonical text of an object made of the chosen members of `message`. The
// text is hashed as it is written, and large strings straight from the message.
template <typename Keep>
std::uint64_t canonical_members_digest(const json& message, Keep keep) {
  std::vector<std::pair<const std::string*, const json*>> members;
  for (auto it = message.begin(); it != message.end(); ++it)
    if (keep(it.key())) members.emplace_back(&it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Digest64 digest;
  std::string out = "{";
  std::size_t hashed = 0;  // how much of out the digest has read
  const wire::LargeString large = [&](const std::string& text) {
    digest.update(std::string_view(out).substr(hashed));
    digest.update(text);
    hashed = out.size();
  };
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    wire::append_canonical(out, json(*key));
    out += ':';
    wire::append_canonical(out, *value, large);
  }
  out += '}';
  digest.update(std::string_view(out).substr(hashed));
  return digest.digest();
}

}  // namespace

std::string command_key(const std::string& type, const json& message) {
  static const char* always_unique[] = {"webrtc_ice_candidate", "execute_resource_command", "get_resource_commands"};
  for (auto t : always_unique)
    if (type == t) return "";
  // Two keystrokes that happen to be equal are still two keystrokes.
  if (type == "call" && message.is_object() && message.value("function", json()) == "send_terminal_input") return "";
  if (!message.is_object()) {
    Digest64 empty;
    empty.update("{}");
    return type + ":" + hex16(empty.digest());
  }
  const auto call_field = [](const std::string& key) { return key == "args" || key == "kwargs" || key == "function"; };
  // A call is the same call when function and arguments are; an update is one at a time. Any
  // other message differs by every field it has (a command name, a URL, a session id): an
  // execute_command for another command with the same args is another request, and runs.
  const std::uint64_t digest = type == "call" || type == "update"
                                  ? canonical_members_digest(message, call_field)
                                  : canonical_members_digest(message, [](const std::string& key) { return key != "type"; });
  return type + ":" + hex16(digest);
}

IncomingMessage classify_message(std::string_view text) {
  auto parsed = wire::parse(text);
  if (!parsed) return IncomingMessage{};
  return classify_parsed(std::move(*parsed));
}

IncomingMessage classify_parsed(json message) {
  IncomingMessage in;
  in.message = std::move(message);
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

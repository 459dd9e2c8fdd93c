#pragma once
// The first steps of the listener for one incoming text, kept apart from the socket so that
// they can be tested and fuzzed alone: parse, read the type, compute the duplicate key.
#include <optional>
#include <string>

#include "support/wire_json.hpp"

namespace tamber::communication {

struct IncomingMessage {
  enum class Verdict { invalid_json, skip, dispatch };
  Verdict verdict = Verdict::invalid_json;
  std::string type;  // "" when missing or not a string
  json message;
  std::string key;   // "" for messages that are never deduplicated
};

IncomingMessage classify_message(std::string_view text);
// The same for a message already read (by the capped reader) on its way in.
IncomingMessage classify_parsed(json message);

// The key under which duplicate messages are recognised ("" for messages never deduplicated).
std::string command_key(const std::string& type, const json& message);

}  // namespace tamber::communication

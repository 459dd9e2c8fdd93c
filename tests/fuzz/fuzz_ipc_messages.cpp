// Fuzz target: the messages a user agent's answer becomes on the local channel. Any payload that
// reads as a JSON object is taken as a command response (its "result" whatever it holds) and
// split as a user agent sends it. Properties: every message fits in one frame the service reads,
// and the parts join back to the result's own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platforms/secure_ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  namespace ipc = tamber::platforms::ipc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = ipc::parse_plain(text);
  if (!message) return 0;
  // Small inputs stand for large answers: the result is repeated to pass the frame's size.
  json result = message->value("result", json());
  const std::size_t copies = size == 0 ? 1 : 1 + (ipc::MAX_SERVER_JSON / (size + 16)) * (data[0] % 3);
  json response = *message;
  json repeated = json::array();
  for (std::size_t i = 0; i < copies && copies > 1; ++i) repeated.push_back(result);
  response["result"] = copies > 1 ? repeated : result;
  const std::string whole = wire::dumps(response["result"]);
  const auto messages = ipc::command_response_messages(response);
  std::string joined;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (wire::dumps(messages[i]).size() > ipc::MAX_SERVER_JSON) std::abort();
    if (messages.size() > 1 && i + 1 < messages.size()) joined += messages[i]["data"].get<std::string>();
  }
  if (messages.size() > 1 && joined != whole) std::abort();
  if (messages.size() == 1 && messages[0] != response) std::abort();
  return 0;
}

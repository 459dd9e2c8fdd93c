// Fuzz target: what a registered user agent sends the service, after the frame. Any payload that
// reads as a JSON object is
// - read into its type, as the service reads it: never throwing, and a list of monitors read
//   back from the records the service relays is the same list (nothing of the sender's survives
//   but the fields that were checked);
// - taken as a command response (its "result" repeated past one frame when the first byte says
//   so) and split as a user agent sends it: every message fits in one frame the service reads,
//   and the parts join back to the result's own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platforms/secure_ipc.hpp"
#include "services/user_agent_messages.hpp"

namespace {

using namespace tamber;
namespace ipc = tamber::platforms::ipc;
namespace messages = tamber::services::user_agent_messages;

bool same(const std::vector<messages::Monitor>& a, const std::vector<messages::Monitor>& b, bool full) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].index != b[i].index || a[i].width != b[i].width || a[i].height != b[i].height || a[i].name != b[i].name ||
        a[i].primary != b[i].primary || (full && (a[i].left != b[i].left || a[i].top != b[i].top)))
      return false;
  return true;
}

void check_typed(const json& message) {
  const auto typed = messages::read(message);
  if (const auto* list = std::get_if<messages::WebrtcMonitors>(&typed)) {
    if (list->monitors.size() > messages::MAX_MONITORS) std::abort();
    json again = {{"type", "webrtc_event"}, {"data", {{"type", "monitors_list"}, {"monitors", messages::records(list->monitors, true)}}}};
    const auto reread = messages::read(again);
    const auto* back = std::get_if<messages::WebrtcMonitors>(&reread);
    if (!back || !same(list->monitors, back->monitors, true)) std::abort();
  }
  if (const auto* list = std::get_if<messages::MonitorList>(&typed)) {
    for (const auto& m : list->monitors)
      if (m.name.size() > messages::MAX_NAME) std::abort();
  }
}

void check_split(const json& message, const std::uint8_t* data, std::size_t size) {
  // Small inputs stand for large answers: the result is repeated past one frame.
  const json result = message.value("result", json());
  const std::size_t copies = 1 + (ipc::MAX_SERVER_JSON / (size + 16)) * (data[0] % 3);
  json response = message;
  if (copies > 1) {
    json repeated = json::array();
    for (std::size_t i = 0; i < copies; ++i) repeated.push_back(result);
    response["result"] = std::move(repeated);
  }
  const std::string whole = wire::dumps(response.value("result", json()));
  const auto split = ipc::command_response_messages(response);
  std::string joined;
  for (std::size_t i = 0; i < split.size(); ++i) {
    if (wire::dumps(split[i]).size() > ipc::MAX_SERVER_JSON) std::abort();
    if (split.size() > 1 && i + 1 < split.size()) joined += split[i]["data"].get<std::string>();
  }
  if (split.size() > 1 && joined != whole) std::abort();
  if (split.size() == 1 && split[0] != response) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto message = ipc::parse_plain(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  check_typed(*message);
  check_split(*message, data, size);
  return 0;
}

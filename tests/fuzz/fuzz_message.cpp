// Fuzz target: the listener's parse-and-classify path, and call argument binding, for any
// text the server (or something in between) might send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "communication/command_key.hpp"
#include "communication/handlers/call.hpp"
#include "support/wire_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = communication::classify_message(text);
  if (in.verdict != communication::IncomingMessage::Verdict::dispatch) return 0;
  // Whatever was accepted serialises back to wire text that reads as the same message, with the
  // same duplicate key, and to the canonical form.
  const auto again = wire::parse(wire::dumps(in.message));
  if (!again || *again != in.message || communication::command_key(in.type, *again) != in.key) __builtin_trap();
  (void)wire::canonical(in.message);
  if (in.type == "call") {
    runtime::FunctionEntry fn{"f", {{"path", json(".")}, {"file_path", std::nullopt}, {"call_id", std::nullopt}}};
    try {
      (void)communication::handlers::bind_arguments(fn, in.message.value("args", json::array()),
                                                    in.message.value("kwargs", json::object()));
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}

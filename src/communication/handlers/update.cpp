#include "communication/handlers/update.hpp"

#include "support/log.hpp"

namespace tamber::communication::handlers {
namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.update"); }

constexpr const char* NOT_YET = "Self-update is not available in this build of the agent";

awaitable<void> handle_update(json message, WebSocketPtr) {
  logger().debug("Received update command");
  logger().error("{}; ignoring update to {}", NOT_YET, wire::dumps(message.value("info", json::object()).value("version", json())));
  co_return;
}

}  // namespace

void run_manual_update(const std::string&, const std::string&) { throw std::runtime_error(NOT_YET); }

void register_update_handlers(HandlerRegistry& r) {
  r.command_handler("update", "communication.handlers.update.handle_update", handle_update);
}

}  // namespace tamber::communication::handlers

#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

// The remote-control signalling messages, routed to the user agents.
void register_webrtc_handlers(HandlerRegistry& registry);

}  // namespace tamber::communication::handlers

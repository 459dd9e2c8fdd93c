#pragma once
// net_discover: runs the network discovery (services/net_discover) and answers with the devices.
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers::net_discover {

void register_net_discover_handlers(HandlerRegistry& registry);

}  // namespace tamber::communication::handlers::net_discover

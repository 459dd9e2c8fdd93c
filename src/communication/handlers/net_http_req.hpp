#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

void register_net_http_req_handlers(HandlerRegistry& registry);

}  // namespace tamber::communication::handlers

#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

void register_k8s_discover_handlers(HandlerRegistry& registry);

}  // namespace tamber::communication::handlers

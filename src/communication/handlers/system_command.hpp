#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

// execute_command and get_capabilities.
void register_system_command_handlers(HandlerRegistry& registry);

}  // namespace tamber::communication::handlers

#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

// get_resource_commands: which commands the server may offer for a resource.
void register_get_resource_commands_handlers(HandlerRegistry& registry);

// The agent's own catalogue for a resource type (empty for any other type), and the one
// every Kubernetes resource gets.
json agent_command_catalogue(const std::string& resource_type);
json kubernetes_command_catalogue();

}  // namespace tamber::communication::handlers

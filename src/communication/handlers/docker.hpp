#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

// docker_discover and docker_inspect.
void register_docker_handlers(HandlerRegistry& registry);

// The optional docker_host of a message: a non-empty string, else none.
std::optional<std::string> docker_host_of(const json& message);

}  // namespace tamber::communication::handlers

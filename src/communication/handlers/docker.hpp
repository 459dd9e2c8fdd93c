#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

// docker_discover and docker_inspect.
void register_docker_handlers(HandlerRegistry& registry);

// execute_resource_command for the docker connector (a host or a container): one
// set_resource_command_result on `ws`.
awaitable<void> docker_resource_command(json message, ChannelPtr ws, platforms::AbstractPlatform* platform);

// The optional docker_host of a message: a non-empty string, else none.
std::optional<std::string> docker_host_of(const json& message);

}  // namespace tamber::communication::handlers

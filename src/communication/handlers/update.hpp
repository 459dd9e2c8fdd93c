#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

void register_update_handlers(HandlerRegistry& registry);

// The one-shot --update: the update handler without a connection.
void run_manual_update(platforms::AbstractPlatform* platform, const std::string& url, const std::string& hash);

}  // namespace tamber::communication::handlers

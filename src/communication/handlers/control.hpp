#pragma once
#include "communication/command_registry.hpp"

namespace tamber::communication::handlers {

void register_control_handlers(HandlerRegistry& registry);

// Unregisters at the server and deletes config.toml; throws when the server refuses, answers
// false when the agent has nothing to unregister. Used by the "unregister" message and the
// one-shot --unregister.
bool unregister_agent();

// The unregister address for a registration address.
std::string unregister_url(std::string registration_url);

// JSON equality where true equals 1 and false equals 0, but a string never equals a number.
bool settings_value_equal(const json& a, const json& b);

}  // namespace tamber::communication::handlers

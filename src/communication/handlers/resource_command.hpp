#pragma once
// execute_resource_command: commands on the agent's own host (and, later, on Docker), answered
// with exactly one set_resource_command_result on the connection the request came in on.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "communication/command_registry.hpp"
#include "services/result_cache.hpp"

namespace tamber::communication::handlers {

using services::ResultCache;

// The reply object with its keys in order; empty optional parts are left out.
json resource_command_reply(const json& resource_id, const json& command_id, const std::string& connector,
                            json result, const std::string& error = "", json updated_commands = json::array(),
                            json request_id = nullptr);

// Arguments from the server, read alike by every command channel.
// The first id the latest update check did not offer (every id when there was no check).
std::optional<std::string> unknown_update_id(services::ResultCache& cache, const std::vector<std::string>& ids);

void register_resource_command_handlers(HandlerRegistry& registry);

}  // namespace tamber::communication::handlers

#pragma once
#include "communication/command_registry.hpp"
#include "communication/handlers/chunked_reply.hpp"
#include "runtime/function_registry.hpp"

namespace tamber::communication::handlers {

void register_call_handlers(HandlerRegistry& registry);

// Binds positional and named arguments to the function's parameters (defaults filled in);
// throws std::invalid_argument naming a required parameter left unbound.
json bind_arguments(const runtime::FunctionEntry& fn, json args, json kwargs);

// Sends a result, cut into chunk messages first when its message is larger than MAX_CHUNK_SIZE.
awaitable<void> send_chunked_response(MessageChannel& ws, const json& call_id, json result, bool is_terminal_function);

}  // namespace tamber::communication::handlers

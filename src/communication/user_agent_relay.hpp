#pragma once
// The server messages for what the user session service reports of its user agents: a call's
// result goes out as every call's does (in chunks when large), the rest as the messages the
// server knows.
#include "services/user_session_service.hpp"
#include "support/message_channel.hpp"

namespace tamber::communication {

// False when there is no open link or the send failed.
awaitable<bool> relay_to_server(ChannelPtr channel, services::events::Event event);

// The message for an event other than a call's result.
json server_message(const services::events::Event& event);

}  // namespace tamber::communication

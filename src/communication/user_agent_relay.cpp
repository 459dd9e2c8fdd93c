#include "communication/user_agent_relay.hpp"

#include "communication/handlers/call.hpp"
#include "support/log.hpp"

namespace tamber::communication {
namespace {

namespace events = services::events;

spdlog::logger& logger() { return log::channel("communication.user_agent_relay"); }

struct MessageOf {
  json operator()(const events::CallAnswered& e) const {
    return json{{"type", "result"}, {"call_id", e.call_id}, {"result", e.result}};
  }
  json operator()(const events::CommandAnswered& e) const {
    const bool context = e.context.is_object();
    json message = {{"type", "command_result"},
                    {"command", context ? e.context.value("original_function", e.command) : e.command},
                    {"session_id", e.session_id},
                    {"result", e.result}};
    if (context)
      for (const auto& [key, value] : e.context.items()) message[key] = value;
    return message;
  }
  json operator()(const events::OfferReady& e) const {
    return json{{"type", "webrtc_offer"}, {"session_id", e.webrtc_session_id}, {"offer", {{"type", e.type}, {"sdp", e.sdp}}}};
  }
  json operator()(const events::MonitorsForWebrtc& e) const {
    return json{{"type", "webrtc_monitors_list"}, {"monitors", e.monitors}};
  }
  json operator()(const events::SessionMonitors& e) const {
    return json{{"type", "monitor_list"}, {"session_id", e.session_id}, {"monitors", e.monitors}};
  }
};

}  // namespace

json server_message(const services::events::Event& event) { return std::visit(MessageOf{}, event); }

awaitable<bool> relay_to_server(ChannelPtr channel, services::events::Event event) {
  if (!channel || !channel->is_open()) co_return false;
  try {
    if (auto* answered = std::get_if<events::CallAnswered>(&event)) {
      auto sending = handlers::send_chunked_response(*channel, answered->call_id, std::move(answered->result), false);
      co_await std::move(sending);
    } else {
      const json message = server_message(event);
      auto sending = channel->send(message);
      co_await std::move(sending);
    }
    co_return true;
  } catch (const std::exception& e) {
    logger().warn("Failed to relay message to websocket: {}", e.what());
    co_return false;
  }
}

}  // namespace tamber::communication

#pragma once
// What a handler sees of the server connection: a way to send its replies on the WebSocket
// the request came in on. Sends from many handler tasks are serialised by the implementation.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async.hpp"
#include "support/wire_json.hpp"

namespace tamber::communication {

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Throws when the socket has closed. `compress` says whether the text is worth compressing
  // where compression was agreed; left empty, the implementation probes the text itself (pieces
  // of one large reply are judged once for all of them).
  virtual awaitable<void> send_text(std::string text, std::optional<bool> compress = std::nullopt) = 0;
  // Sends one message whose text is `parts` joined, without joining them first: the pieces of a
  // large reply are mostly views into its text. The views stay valid until this completes.
  virtual awaitable<void> send_parts(std::vector<std::string_view> parts, bool compress) {
    std::string text;
    for (const auto part : parts) text += part;
    co_await send_text(std::move(text), compress);
  }
  virtual bool is_open() const = 0;

  awaitable<void> send(const json& message) { co_await send_text(wire::dumps(message)); }
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

}  // namespace tamber::communication

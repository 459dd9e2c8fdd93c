#pragma once
// One link that carries messages: the server's WebSocket, or the local channel between the
// service and a user agent. A handler sends its replies on the link its request came in on;
// sends from many handler tasks are serialised by the implementation.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async.hpp"
#include "support/wire_json.hpp"

namespace tamber {

class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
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

using ChannelPtr = std::shared_ptr<MessageChannel>;

}  // namespace tamber

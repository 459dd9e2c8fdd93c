#pragma once
// The client end of one WebSocket session (ws:// or wss://). Only ws_client.cpp sees Beast.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/message_channel.hpp"
#include "support/url.hpp"

namespace tamber::communication {

struct WsOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::chrono::milliseconds open_timeout{20000};
  std::chrono::milliseconds close_timeout{5000};
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds pong_timeout{5000};
  // A message (or a ping) not written within this is a dead link: a peer that stops reading
  // would otherwise hold every later write, the keep-alive's ping included, for good.
  std::chrono::milliseconds send_timeout{60000};
  std::size_t max_message = 64u << 20;
  bool deflate = true;
};

// The server answered the opening handshake with something other than 101.
struct HandshakeRejected : std::runtime_error {
  explicit HandshakeRejected(int s) : std::runtime_error("server rejected WebSocket connection: HTTP " + std::to_string(s)), status(s) {}
  int status;
};

// How a session ended, as the listener reports it.
struct WsClosed : std::runtime_error {
  enum class Kind { normal, close_frame, abnormal, too_big };
  WsClosed(Kind k, int c, std::string r, const std::string& what)
      : std::runtime_error(what), kind(k), code(c), reason(std::move(r)) {}
  Kind kind;
  int code;
  std::string reason;
};

class WsClient : public MessageChannel {
 public:
  // Connects, completes TLS and the opening handshake within open_timeout, and starts the
  // keep-alive pings.
  static awaitable<std::shared_ptr<WsClient>> open(const Url& url, const WsOptions& options);

  // The next message's text, valid until the next read (it stays in the connection's buffer, so
  // a megabyte upload piece is not copied before it is parsed); throws WsClosed when the
  // session ends.
  virtual awaitable<std::string_view> read() = 0;
  // The closing handshake, bounded by close_timeout; never throws.
  virtual awaitable<void> close() = 0;
  // Drops the connection at once (makes a pending read end).
  virtual void abort() = 0;
};

}  // namespace tamber::communication

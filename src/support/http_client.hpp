#pragma once
// The one HTTP(S) client of the agent: token exchange, unregister, downloads, relays.
// Kept behind this small header so that only http_client.cpp instantiates Beast and TLS.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async.hpp"

namespace tamber::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A client certificate and the CA that the server's certificate must chain to (mutual TLS),
// from files on the host or from PEM text in memory; either part may be left empty (no client
// certificate; the system's trust store). Their contents never appear in an error text.
struct ClientTls {
  std::string cert_file, key_file, ca_file;
  bool verify = true;  // false: the server's certificate is not checked
  std::string cert_pem, key_pem, ca_pem;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange; 0: none
  std::chrono::milliseconds idle_timeout{0};  // each step (connect, a read): at most this long; 0: none
  bool verify_tls = true;
  std::size_t max_body = 64u << 20;          // a larger body fails the request
  // When set, the body is handed over piece by piece instead of being collected.
  std::function<void(std::string_view)> on_body;
  // When set, the request goes over this Unix socket; the URL still gives target and Host.
  std::string unix_socket;
  std::optional<ClientTls> client_tls;  // https only
  // Called with the status line and headers (a Response without its body) before any of the
  // body; may throw to stop there.
  std::function<void(const Response& head)> on_head;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  bool ok() const { return status >= 200 && status < 300; }
};

// Network, TLS, time-out and protocol failures (not HTTP error statuses).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The request's time limit passed.
struct Timeout : Error {
  using Error::Error;
};
// The TLS handshake failed: the peer's certificate was refused, or no common protocol.
struct TlsError : Error {
  using Error::Error;
};

// Runs the request on a private event loop; for threads and one-shot commands.
Response request(const Request& request);
// Runs the request on the caller's event loop.
awaitable<Response> async_request(Request request);

}  // namespace tamber::http

#include "support/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <optional>

#include "support/tls.hpp"
#include "support/url.hpp"

namespace tamber::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The time the next step may take: what is left of the whole exchange's limit, and no more
// than the idle limit (a peer that stops sending fails the request even without a total limit).
struct Deadline {
  std::optional<Clock::time_point> at;
  std::chrono::milliseconds idle{0};
  std::chrono::steady_clock::duration left() const {
    std::chrono::steady_clock::duration d = std::chrono::hours(24 * 365);
    if (at) d = *at - Clock::now();
    if (idle.count() > 0) d = std::min<std::chrono::steady_clock::duration>(d, idle);
    return d.count() > 0 ? d : std::chrono::steady_clock::duration(1);
  }
};

template <typename Stream, typename Lowest>
awaitable<Response> exchange(Stream& stream, Lowest& lowest, const Url& url, const Request& req,
                             const Deadline& deadline) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(req.method);
  out.target(url.target);
  out.version(11);
  out.set(bhttp::field::host, url.host_header());
  out.set(bhttp::field::user_agent, "tamberline-agent");
  for (const auto& [k, v] : req.headers) out.set(k, v);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out.body() = req.body;
    out.prepare_payload();
  }
  lowest.expires_after(deadline.left());
  co_await bhttp::async_write(stream, out, asio::use_awaitable);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  // A response to HEAD announces a body it never sends.
  if (req.method == "HEAD") parser.skip(true);
  lowest.expires_after(deadline.left());
  co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
  Response res;
  res.status = static_cast<int>(parser.get().result_int());
  res.reason = std::string(parser.get().reason());
  for (const auto& field : parser.get()) res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (req.on_head) req.on_head(res);
  std::size_t total = 0;
  char chunk[8192];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    lowest.expires_after(deadline.left());
    boost::system::error_code ec;
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != bhttp::error::need_buffer) throw beast::system_error(ec);
    const std::size_t got = sizeof chunk - parser.get().body().size;
    total += got;
    if (!req.on_body && total > req.max_body) throw Error("response body larger than " + std::to_string(req.max_body) + " bytes");
    if (req.on_body) req.on_body(std::string_view(chunk, got));
    else res.body.append(chunk, got);
  }
  co_return res;
}

// A context of its own for one request: the client's certificate and key, and its CA alone
// as the trust anchor. File errors name the file, never its contents.
ssl::context client_context(const ClientTls& c) {
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ec;
  if (!c.cert_pem.empty()) {
    context.use_certificate_chain(asio::buffer(c.cert_pem), ec);
    if (ec) throw Error("Cannot load the client certificate: " + ec.message());
  } else if (!c.cert_file.empty()) {
    context.use_certificate_chain_file(c.cert_file, ec);
    if (ec) throw Error("Cannot load the client certificate " + c.cert_file + ": " + ec.message());
  }
  if (!c.key_pem.empty()) {
    context.use_private_key(asio::buffer(c.key_pem), ssl::context::pem, ec);
    if (ec) throw Error("Cannot load the client key: " + ec.message());
  } else if (!c.key_file.empty()) {
    context.use_private_key_file(c.key_file, ssl::context::pem, ec);
    if (ec) throw Error("Cannot load the client key " + c.key_file + ": " + ec.message());
  }
  if (!c.verify) {
    context.set_verify_mode(ssl::verify_none);
    return context;
  }
  if (!c.ca_pem.empty()) {
    context.add_certificate_authority(asio::buffer(c.ca_pem), ec);
    if (ec) throw Error("Cannot load the CA certificate: " + ec.message());
  } else if (!c.ca_file.empty()) {
    context.load_verify_file(c.ca_file, ec);
    if (ec) throw Error("Cannot load the CA certificate " + c.ca_file + ": " + ec.message());
  } else {
    context.set_default_verify_paths(ec);
  }
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

awaitable<Response> run(Request req) {
  auto url = Url::parse(req.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) throw Error("Invalid URL: " + req.url);
  Deadline deadline;
  if (req.timeout.count() > 0) deadline.at = Clock::now() + req.timeout;
  deadline.idle = req.idle_timeout;
  auto ex = co_await asio::this_coro::executor;
  try {
    if (!req.unix_socket.empty()) {
      using local = asio::local::stream_protocol;
      beast::basic_stream<local> stream(ex);
      stream.expires_after(deadline.left());
      co_await stream.async_connect(local::endpoint(req.unix_socket), asio::use_awaitable);
      auto res = co_await exchange(stream, stream, *url, req, deadline);
      boost::system::error_code ec;
      stream.socket().shutdown(local::socket::shutdown_both, ec);
      co_return res;
    }
    tcp::resolver resolver(ex);
    // Name resolution counts against the request's time limit too: the resolver has none of its
    // own, so a timer cancels it.
    asio::steady_timer guard(ex, deadline.left());
    bool resolve_timed_out = false;
    guard.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      resolve_timed_out = true;
      resolver.cancel();
    });
    tcp::resolver::results_type endpoints;
    try {
      endpoints = co_await resolver.async_resolve(url->host, url->port, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      guard.cancel();
      if (resolve_timed_out) throw Timeout("Request to " + url->host_header() + " timed out while resolving its name");
      throw;
    }
    guard.cancel();
    if (url->secure()) {
      std::optional<ssl::context> own;
      if (req.client_tls) own.emplace(client_context(*req.client_tls));
      beast::ssl_stream<beast::tcp_stream> stream(ex, own ? *own : tls::client_context(req.verify_tls));
      const bool verify = req.client_tls ? req.client_tls->verify : req.verify_tls;
      auto& lowest = beast::get_lowest_layer(stream);
      lowest.expires_after(deadline.left());
      co_await lowest.async_connect(endpoints, asio::use_awaitable);
      if (!SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str()))
        throw Error("Cannot set TLS server name");
      if (verify) stream.set_verify_callback(ssl::host_name_verification(url->host));
      boost::system::error_code handshake;
      co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, handshake));
      if (handshake == beast::error::timeout) throw Timeout("Request to " + url->host_header() + " timed out");
      if (handshake) throw TlsError(handshake.message() + " (" + url->host_header() + ")");
      auto res = co_await exchange(stream, lowest, *url, req, deadline);
      boost::system::error_code ec;
      lowest.expires_after(std::chrono::seconds(2));
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      co_return res;
    }
    beast::tcp_stream stream(ex);
    stream.expires_after(deadline.left());
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    auto res = co_await exchange(stream, stream, *url, req, deadline);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return res;
  } catch (const Error&) {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == beast::error::timeout) throw Timeout("Request to " + url->host_header() + " timed out");
    throw Error(e.code().message() + " (" + url->host_header() + ")");
  }
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  return "";
}

awaitable<Response> async_request(Request request) { co_return co_await run(std::move(request)); }

Response request(const Request& request) {
  asio::io_context loop;
  std::optional<Response> result;
  std::exception_ptr error;
  asio::co_spawn(loop, run(request), [&](std::exception_ptr e, Response r) {
    error = e;
    if (!e) result = std::move(r);
  });
  loop.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace tamber::http

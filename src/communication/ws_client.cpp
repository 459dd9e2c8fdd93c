#include "communication/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/async_mutex.hpp"
#include "support/compressibility.hpp"
#include "support/log.hpp"
#include "platforms/memory.hpp"
#include "support/tls.hpp"

namespace tamber::communication {
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

spdlog::logger& logger() { return log::channel("support.websocket"); }

template <typename Stream>
class Client final : public WsClient, public std::enable_shared_from_this<Client<Stream>> {
 public:
  template <typename... Args>
  explicit Client(const WsOptions& options, Args&&... args)
      : ws_(std::forward<Args>(args)...), options_(options), keepalive_timer_(ws_.get_executor()) {}

  websocket::stream<Stream>& ws() { return ws_; }

  awaitable<void> handshake(const Url& url, std::chrono::steady_clock::duration limit) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    if (options_.deflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      // Offered as the server expects; a light level keeps large transfers from being bound
      // by compression (base64 file content gains little from a harder try).
      pmd.compLevel = 1;
      ws_.set_option(pmd);
    }
    ws_.read_message_max(options_.max_message);
    // Whole messages in one frame, written in large pieces, without Nagle's delay: small
    // frames of a big reply otherwise wait on delayed acknowledgements.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(1u << 18);
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    auto headers = options_.headers;
    auto ua = options_.user_agent;
    ws_.set_option(websocket::stream_base::decorator([headers, ua](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, ua);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    co_await ws_.async_handshake(res, url.host_header(), url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) throw HandshakeRejected(static_cast<int>(res.result_int()));
    if (ec) throw boost::system::system_error(ec);
    deflating_ = options_.deflate &&
                 std::string_view(res[beast::http::field::sec_websocket_extensions]).find("permessage-deflate") != std::string_view::npos;
    t.handshake_timeout = options_.close_timeout;
    ws_.set_option(t);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        pong_seen_ = true;
        // The keepalive waits for this pong: it goes on now instead of waking to check later.
        if (awaiting_pong_) keepalive_timer_.cancel();
      }
    });
    open_ = true;
  }

  void start_keepalive() {
    asio::co_spawn(ws_.get_executor(), keepalive(this->shared_from_this()), asio::detached);
  }

  awaitable<void> send_text(std::string text, std::optional<bool> compress) override {
    const bool worth = compress ? *compress : deflating_ && compressibility::worth_compressing(text);
    const auto buffer = asio::buffer(text);
    auto writing = write_message(buffer, text.size(), worth);
    co_await std::move(writing);
  }

  awaitable<void> send_parts(std::vector<std::string_view> parts, bool compress) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(parts.size());
    std::size_t size = 0;
    for (const auto part : parts) {
      buffers.emplace_back(part.data(), part.size());
      size += part.size();
    }
    auto writing = write_message(buffers, size, compress);
    co_await std::move(writing);
  }

  bool is_open() const override { return open_; }

  awaitable<std::string_view> read() override {
    in_.consume(in_.size());
    if (in_.capacity() > (16u << 20)) in_.shrink_to_fit();  // one huge message is not kept for the session
    boost::system::error_code ec;
    co_await ws_.async_read(in_, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      memory::note_large(in_.size());
      co_return std::string_view(static_cast<const char*>(in_.data().data()), in_.size());  // a flat buffer is one piece
    }
    open_ = false;
    if (!failure_.empty())
      throw WsClosed(WsClosed::Kind::close_frame, 1011, failure_, failure_);
    if (closing_)  // we ended the session ourselves
      throw WsClosed(WsClosed::Kind::normal, 1000, "", "closed by the agent");
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      const int code = static_cast<int>(r.code);
      const std::string reason(r.reason.c_str());
      const auto kind = code == 1000 || code == 1001 ? WsClosed::Kind::normal : WsClosed::Kind::close_frame;
      throw WsClosed(kind, code, reason, "received " + std::to_string(code) + " (" + reason + ")");
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      throw WsClosed(WsClosed::Kind::too_big, 1009, "message too big", "message larger than " +
                     std::to_string(options_.max_message) + " bytes");
    throw WsClosed(WsClosed::Kind::abnormal, 1006, "", ec.message());
  }

  awaitable<void> close() override {
    closing_ = true;
    if (!open_) {
      abort();
      co_return;
    }
    open_ = false;
    boost::system::error_code ec;
    {
      // The closing frame is a write like any other: never beside a message or a ping.
      co_await write_lock_.lock();
      AsyncLockGuard guard(write_lock_);
      co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
    abort();
  }

  void abort() override {
    if (failure_.empty()) closing_ = true;
    open_ = false;
    keepalive_timer_.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // A ping every interval (counted from ping to ping), and the link dropped when its pong has not
  // come within the pong time. A live link wakes this twice per ping: to send it, and when its
  // pong comes.
  static awaitable<void> keepalive(std::shared_ptr<Client> self) {
    auto& timer = self->keepalive_timer_;
    auto next_ping = std::chrono::steady_clock::now() + self->options_.ping_interval;
    while (self->open_) {
      timer.expires_at(next_ping);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!self->open_) co_return;
      next_ping += self->options_.ping_interval;
      self->pong_seen_ = false;
      self->awaiting_pong_ = true;
      try {
        co_await self->write_lock_.lock();
        AsyncLockGuard guard(self->write_lock_);
        if (!self->open_) co_return;
        co_await self->within_send_limit(self->ws_.async_ping({}, asio::use_awaitable));
      } catch (const std::exception&) {
        co_return;  // the reader sees the failure
      }
      if (!self->pong_seen_) {
        timer.expires_after(self->options_.pong_timeout);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));  // a pong cancels it
      }
      self->awaiting_pong_ = false;
      if (!self->open_) co_return;
      if (!self->pong_seen_) {
        logger().debug("No pong within {} ms; dropping the connection", self->options_.pong_timeout.count());
        self->failure_ = "keepalive ping timeout";
        self->abort();
        co_return;
      }
    }
  }

  // A write that has not finished within the send limit drops the link: the socket is closed
  // under it, which ends the write with an error (the stream could not be used again anyway).
  template <typename Write>
  awaitable<void> within_send_limit(Write write) {
    asio::steady_timer limit(co_await asio::this_coro::executor, options_.send_timeout);
    bool expired = false;
    limit.async_wait([this, &expired](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the write finished (the frame may be gone by now)
      expired = true;
      logger().debug("A write did not finish within {} ms; dropping the connection", options_.send_timeout.count());
      failure_ = "send timed out";
      abort();
    });
    try {
      co_await std::move(write);
    } catch (...) {
      limit.cancel();
      if (expired) throw std::runtime_error("WebSocket send timed out");
      throw;
    }
    limit.cancel();
  }

  // One message, after whatever is being written now.
  template <typename Buffers>
  awaitable<void> write_message(const Buffers& buffers, std::size_t size, bool compress) {
    if (!open_) throw std::runtime_error("WebSocket connection is closed");
    co_await write_lock_.lock();
    AsyncLockGuard guard(write_lock_);
    if (!open_) throw std::runtime_error("WebSocket connection is closed");
    if (deflating_) ws_.compress(compress);
    co_await within_send_limit(ws_.async_write(buffers, asio::use_awaitable));
    memory::note_large(size);
  }

  websocket::stream<Stream> ws_;
  WsOptions options_;
  AsyncMutex write_lock_;
  bool open_ = false;
  bool deflating_ = false;  // permessage-deflate was agreed: each message may then go compressed or not
  bool pong_seen_ = false;
  bool awaiting_pong_ = false;
  bool closing_ = false;
  asio::steady_timer keepalive_timer_;
  std::string failure_;
  beast::flat_buffer in_;  // kept across messages: large ones are not regrown and copied each time
};

}  // namespace

awaitable<std::shared_ptr<WsClient>> WsClient::open(const Url& url, const WsOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto deadline = std::chrono::steady_clock::now() + options.open_timeout;
  auto left = [&] { return deadline - std::chrono::steady_clock::now(); };
  // The resolver has no deadline of its own; race it against the open time limit.
  asio::steady_timer resolve_limit(ex, left());
  bool resolve_timed_out = false;
  resolve_limit.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      resolve_timed_out = true;
      resolver.cancel();
    }
  });
  tcp::resolver::results_type endpoints;
  try {
    endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    resolve_limit.cancel();
    if (resolve_timed_out) throw std::runtime_error("timed out during opening handshake");
    throw;
  }
  resolve_limit.cancel();
  if (url.scheme == "wss") {
    auto client = std::make_shared<Client<beast::ssl_stream<beast::tcp_stream>>>(options, ex, tls::client_context(true));
    auto& ws = client->ws();
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(left());
    co_await lowest.async_connect(endpoints, asio::use_awaitable);
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str()))
      throw std::runtime_error("cannot set TLS server name");
    ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
    lowest.expires_after(left());
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    lowest.expires_never();
    co_await client->handshake(url, left());
    client->start_keepalive();
    co_return client;
  }
  auto client = std::make_shared<Client<beast::tcp_stream>>(options, ex);
  auto& lowest = beast::get_lowest_layer(client->ws());
  lowest.expires_after(left());
  co_await lowest.async_connect(endpoints, asio::use_awaitable);
  lowest.expires_never();
  co_await client->handshake(url, left());
  client->start_keepalive();
  co_return client;
}

}  // namespace tamber::communication

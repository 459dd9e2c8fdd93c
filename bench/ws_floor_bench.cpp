// The floor of a chunked download: what the WebSocket transport alone costs to carry a file
// chunk in the shape the wire gives it, with no file, JSON or base64 work on either side.
// A 512 KiB chunk travels as base64 (699,052 characters) cut into chunk messages of 65,336
// characters each plus the closing message that repeats the whole result; the client masks
// every frame as the agent must, the server unmasks and checks the text as the development
// server does. Two threads over loopback, like the agent and the server on this machine.
//   asked one at a time: the server asks for the next chunk once the last one is complete
//   streamed: the server never waits (the transport's upper bound)
// Usage: bench_ws_floor [size_mib=128]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t CONTENT = 524288, TEXT = (CONTENT + 2) / 3 * 4, PIECE = 65336;
// Chunk messages carry a piece plus about a hundred characters of envelope; the closing message
// carries the whole result (the base64 text plus about two hundred characters).
constexpr std::size_t PIECES = (TEXT + 200 + PIECE - 1) / PIECE;

double run(std::size_t chunks, bool one_at_a_time) {
  asio::io_context server_io, client_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64u << 20);
    ws.accept();
    beast::flat_buffer buffer;
    const std::string ask(120, 'q');
    for (std::size_t c = 0; c < chunks; ++c) {
      if (one_at_a_time) ws.write(asio::buffer(ask));
      for (std::size_t m = 0; m <= PIECES; ++m) {
        ws.read(buffer);
        buffer.consume(buffer.size());
      }
    }
    ws.close(websocket::close_code::normal);
    beast::error_code ec;
    while (!ec) ws.read(buffer, ec);
  });
  websocket::stream<tcp::socket> ws(client_io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.auto_fragment(false);
  ws.write_buffer_bytes(1u << 18);
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  const std::string piece(PIECE + 100, 'A'), closing(TEXT + 200, 'A');
  beast::flat_buffer buffer;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t c = 0; c < chunks; ++c) {
    if (one_at_a_time) {
      ws.read(buffer);
      buffer.consume(buffer.size());
    }
    for (std::size_t m = 0; m < PIECES; ++m) ws.write(asio::buffer(piece));
    ws.write(asio::buffer(closing));
  }
  beast::error_code ec;
  while (!ec) ws.read(buffer, ec);  // the server's close: every byte has been read by then
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server.join();
  return static_cast<double>(chunks * CONTENT) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  const std::size_t chunks = mib * 1048576 / CONTENT;
  std::printf("WebSocket transport alone, %zu MiB of file content as %zu messages per 512 KiB chunk (%.2f bytes per byte):\n",
              mib, PIECES + 1, static_cast<double>(PIECES * (PIECE + 100) + TEXT + 200) / CONTENT);
  for (const bool one : {true, false}) {
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, run(chunks, one));
    std::printf("  %-22s %7.1f MB/s of file content (best of 3)\n", one ? "asked one at a time" : "streamed", best);
  }
}

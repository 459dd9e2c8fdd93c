#include "support/browser.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platforms/process.hpp"

namespace tamber::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct Browser::Link {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

std::optional<std::string> Browser::program() {
  for (const char* name : {"chromium", "chromium-browser"})
    if (auto found = subprocess::which(name)) return found;
  return std::nullopt;
}

namespace {

std::string http_get(const std::string& port, const std::string& target) {
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  boost::asio::connect(socket, resolver.resolve("127.0.0.1", port));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response.body();
}

}  // namespace

Browser::Browser() : link_(std::make_unique<Link>()) {
  const auto chromium = program();
  if (!chromium) throw std::runtime_error("Chromium is not installed");
  // Root needs --no-sandbox; host candidates stay plain addresses (no mDNS names) so that ICE
  // works without a resolver.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{*chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               "--remote-debugging-port=0", "--user-data-dir=" + dir_ / "profile",
                               "--disable-features=WebRtcHideLocalIpsWithMdns",
                               "--autoplay-policy=no-user-gesture-required", "about:blank"},
      std::map<std::string, std::string>{}, dir_ / "chromium.log");
  const auto port_file = dir_ / "profile/DevToolsActivePort";
  std::string port;
  for (int i = 0; i < 300 && port.empty(); ++i) {
    std::ifstream in(port_file);
    std::getline(in, port);
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (port.empty()) throw std::runtime_error("Chromium did not open its DevTools port: " + process_->log());
  std::string page;
  for (int i = 0; i < 100 && page.empty(); ++i) {
    const auto targets = wire::parse(http_get(port, "/json/list"));
    if (targets && targets->is_array())
      for (const auto& t : *targets)
        if (t.value("type", "") == "page") page = t.value("webSocketDebuggerUrl", "");
    if (page.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (page.empty()) throw std::runtime_error("Chromium opened no page");
  const auto path = page.substr(page.find('/', page.find("//") + 2));
  tcp::resolver resolver(link_->io);
  boost::asio::connect(beast::get_lowest_layer(link_->ws), resolver.resolve("127.0.0.1", port));
  link_->ws.read_message_max(64 * 1024 * 1024);
  link_->ws.handshake("127.0.0.1:" + port, path);
}

Browser::~Browser() {
  beast::error_code ec;
  link_->ws.next_layer().close(ec);
  if (process_) {
    process_->signal(SIGTERM);
    if (!process_->wait(std::chrono::seconds(5))) process_->signal(SIGKILL);
  }
}

int Browser::pid() const { return process_->pid(); }
std::string Browser::log() const { return process_->log(); }

json Browser::evaluate(const std::string& expression, std::chrono::milliseconds limit) {
  const int id = ++next_id_;
  json request = {{"id", id},
                  {"method", "Runtime.evaluate"},
                  {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
  link_->ws.text(true);
  link_->ws.write(boost::asio::buffer(wire::dumps(request)));
  const auto until = std::chrono::steady_clock::now() + limit + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    beast::flat_buffer buffer;
    link_->ws.read(buffer);
    auto reply = wire::parse(beast::buffers_to_string(buffer.data()));
    if (!reply || reply->value("id", -1) != id) continue;
    const json result = reply->value("result", json::object());
    if (result.contains("exceptionDetails"))
      throw std::runtime_error("page error: " + wire::dumps(result["exceptionDetails"]));
    if (reply->contains("error")) throw std::runtime_error("DevTools error: " + wire::dumps((*reply)["error"]));
    return result.value("result", json::object()).value("value", json());
  }
  throw std::runtime_error("no answer from the page");
}

}  // namespace tamber::testing

// net_http_req: an HTTP request made from the agent's network position on the server's behalf.
#include "communication/handlers/net_http_req.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace tamber::communication::handlers {

namespace {

using text::upper;
using text::lower;

spdlog::logger& logger() { return log::channel("communication.handlers.net_http_req"); }

constexpr int MAX_REDIRECTS = 10;
constexpr double MAX_TIMEOUT_SECONDS = 600;
constexpr std::size_t MAX_RESPONSE_BODY = 32u << 20;

const char* const METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};


bool has_control_characters(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The body as the server asked for it: containers as JSON, other values as their text.
std::string body_text(const json& body) {
  if (body.is_string()) return body.get<std::string>();
  if (body.is_boolean()) return body.get<bool>() ? "True" : "False";
  return wire::dumps(body);
}

// Decodes the body by the charset the response declares (UTF-8 unless it says Latin-1).
std::string decode_body(const std::string& bytes, const std::string& content_type) {
  const std::string type = lower(content_type);
  if (type.find("charset=iso-8859-1") != std::string::npos || type.find("charset=latin-1") != std::string::npos ||
      type.find("charset=latin1") != std::string::npos) {
    std::string out;
    for (unsigned char c : bytes) utf8::append(out, c);
    return out;
  }
  return utf8::sanitize(bytes);
}

// What the log may say of an address: its origin. Paths and queries carry tokens.
std::string origin_of(const std::string& url) {
  const auto parsed = Url::parse(url);
  return parsed ? parsed->scheme + "://" + parsed->host_header() : std::string("(an address that does not parse)");
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// Credentials meant for one origin are not handed to another one a redirect points at.
void drop_credentials(http::Headers& headers) {
  std::erase_if(headers, [](const auto& h) {
    const std::string name = lower(h.first);
    return name == "authorization" || name == "proxy-authorization" || name == "cookie";
  });
}

std::size_t characters(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct Prepared {
  std::optional<json> refusal;  // the error result when the request is refused outright
  http::Request request;
  std::string method;
  std::string url;
  json timeout_value;
};

Prepared prepare(const json& message) {
  Prepared p;
  p.url = message.value("url", json(nullptr)).is_string() ? message["url"].get<std::string>() : "";
  const json method = message.value("method", json("GET"));
  p.method = upper(method.is_string() ? method.get<std::string>() : wire::dumps(method));
  const json headers = message.value("headers", json::object());
  const json body = message.value("body", json(nullptr));
  const bool ignore_ssl = message.value("ignore_ssl", json(false)) == json(true);
  p.timeout_value = message.value("timeout", json(30));
  logger().debug("[HTTP HANDLER] Received {} request to {}, call_id: {}", p.method, origin_of(p.url),
                 wire::dumps(message.value("call_id", json(nullptr))));
  std::string names;
  if (headers.is_object())
    for (auto it = headers.begin(); it != headers.end(); ++it) names += (names.empty() ? "" : ", ") + it.key();
  logger().debug("[HTTP HANDLER] Headers: [{}], body: {} ({} bytes), verify certificates: {}", names, body.type_name(),
                 body.is_null() ? 0 : body_text(body).size(), !ignore_ssl);

  auto refuse = [&](const std::string& error) {
    p.refusal = json{{"error", error}};
    return p;
  };
  if (p.url.empty()) return refuse("URL parameter is required");
  if (std::find(std::begin(METHODS), std::end(METHODS), p.method) == std::end(METHODS))
    return refuse("Unsupported HTTP method: " + p.method);
  const auto parsed = Url::parse(p.url);
  const auto scheme_end = p.url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0 || p.url.size() == scheme_end + 3 || !parsed)
    return refuse("Invalid URL: Invalid URL format");
  // Only the web: no file:, ftp: or WebSocket addresses reach out from the agent.
  if (parsed->scheme != "http" && parsed->scheme != "https") return refuse("Invalid URL: only http and https are allowed");
  if (!p.timeout_value.is_number() || !(p.timeout_value.get<double>() > 0) || p.timeout_value.get<double>() > MAX_TIMEOUT_SECONDS)
    return refuse("Invalid timeout: a number of seconds above 0 and at most 600");
  if (!headers.is_object()) return refuse("Invalid headers: an object of names and text values is required");

  http::Request& r = p.request;
  r.method = p.method;
  r.url = p.url;
  r.verify_tls = !ignore_ssl;
  r.max_body = MAX_RESPONSE_BODY;
  r.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(p.timeout_value.get<double>() * 1000)));
  bool has_content_type = false;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string value = it->is_string() ? it->get<std::string>() : body_text(*it);
    // A header line is a header line: nothing may smuggle in another header or a body.
    if (it.key().empty() || has_control_characters(it.key()) || has_control_characters(value))
      return refuse("Invalid header: names and values must not contain CR, LF or NUL");
    if (lower(it.key()) == "content-type") has_content_type = true;
    r.headers.emplace_back(it.key(), value);
  }
  if (!body.is_null() && (p.method == "POST" || p.method == "PUT" || p.method == "PATCH")) {
    r.body = body_text(body);
    if ((body.is_object() || body.is_array()) && !has_content_type) r.headers.emplace_back("Content-Type", "application/json");
  }
  if (ignore_ssl) logger().warn("[HTTP HANDLER] SSL verification disabled for {}", origin_of(p.url));
  return p;
}

json response_result(const http::Response& res, const std::string& final_url, const std::string& method) {
  json headers = json::object();
  for (const auto& [k, v] : res.headers)
    if (!headers.contains(k)) headers[k] = utf8::sanitize(v);
  json body = "";
  std::size_t size = 0;
  try {
    const std::string content_type = res.header("Content-Type");
    const std::string text = decode_body(res.body, content_type);
    size = characters(text);
    body = text;
    if (lower(content_type).find("application/json") != std::string::npos)
      if (auto parsed = wire::parse(text)) body = std::move(*parsed);
  } catch (const std::exception& e) {
    logger().warn("[HTTP HANDLER] Could not read response body: {}", e.what());
    body = "";
    size = 0;
  }
  json r = json::object();
  r["status_code"] = res.status;
  r["status_text"] = res.reason;
  r["headers"] = std::move(headers);
  r["body"] = std::move(body);
  r["url"] = final_url;
  r["method"] = method;
  r["size"] = size;
  return r;
}

// Follows redirects within the request's one time limit, never off the web, never from https
// down to http, and without the caller's credentials once the origin changes.
awaitable<json> perform(Prepared p) {
  const auto started = std::chrono::steady_clock::now();
  const auto limit = p.request.timeout;
  const std::string shown_timeout = wire::dumps(p.timeout_value);
  const std::string shown = origin_of(p.url);
  try {
    http::Request request = p.request;
    for (int hop = 0;; ++hop) {
      logger().debug("[HTTP HANDLER] Executing {} request to {}", request.method, origin_of(request.url));
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (spent >= limit) throw http::Timeout("time limit reached");
      request.timeout = limit - spent;
      auto pending = http::async_request(request);
      http::Response res = co_await std::move(pending);
      const bool redirect = res.status == 301 || res.status == 302 || res.status == 303 || res.status == 307 || res.status == 308;
      const std::string location = res.header("Location");
      if (!redirect || location.empty()) {
        logger().debug("[HTTP HANDLER] Request completed with status {}", res.status);
        // Reading up to 32 MiB of JSON is work for a worker, not for the event loop.
        auto reading = run_blocking([res = std::move(res), url = request.url, method = p.method] {
          return response_result(res, url, method);
        });
        co_return co_await std::move(reading);
      }
      if (hop >= MAX_REDIRECTS) throw http::Error("Too many redirects");
      const auto from = Url::parse(request.url);
      const std::string next = from->resolve(location);
      const auto to = Url::parse(next);
      if (!to || (to->scheme != "http" && to->scheme != "https"))
        throw http::Error("Redirect to a non-web address refused: " + origin_of(next));
      if (from->scheme == "https" && to->scheme == "http")
        throw http::Error("Redirect from https to http refused: " + origin_of(next));
      if (!same_origin(*from, *to)) drop_credentials(request.headers);
      if (res.status == 303 || ((res.status == 301 || res.status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
      }
      request.url = next;
    }
  } catch (const http::Timeout&) {
    logger().error("[HTTP HANDLER] Request timeout for {}", shown);
    co_return json{{"error", "Request timeout after " + shown_timeout + " seconds"}};
  } catch (const http::Error& e) {
    logger().error("[HTTP HANDLER] Client error for {}: {}", shown, e.what());
    co_return json{{"error", std::string("HTTP client error: ") + e.what()}};
  } catch (const std::exception& e) {
    logger().error("[HTTP HANDLER] Unexpected error for {}: {}", shown, e.what());
    co_return json{{"error", std::string("Unexpected error: ") + e.what()}};
  }
}

awaitable<void> send_response(const ChannelPtr& ws, const json& call_id, json result) {
  const std::string id = wire::dumps(call_id);
  logger().debug("[HTTP HANDLER] Sending response for call_id: {}", id);
  json reply = json::object();
  reply["type"] = "result";
  reply["call_id"] = call_id;
  reply["result"] = std::move(result);
  co_await ws->send_text(wire::dumps(reply));
  logger().debug("[HTTP HANDLER] Response sent successfully for call_id: {}", id);
}

awaitable<void> handle_net_http_req(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  const json call_id = message.value("call_id", json(nullptr));
  Prepared prepared = prepare(message);
  json result;
  if (prepared.refusal) {
    result = std::move(*prepared.refusal);
  } else {
    auto pending = perform(std::move(prepared));
    result = co_await std::move(pending);
  }
  auto sending = send_response(ws, call_id, std::move(result));
  co_await std::move(sending);
}

}  // namespace

void register_net_http_req_handlers(HandlerRegistry& registry) {
  registry.command_handler("net_http_req", "communication.handlers.net_http_req.handle_net_http_req", handle_net_http_req);
}

}  // namespace tamber::communication::handlers

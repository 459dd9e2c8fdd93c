#include "server.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <stdexcept>
#include <map>
#include <memory>

#include <random>

#include "console_files.hpp"
#include "support/async.hpp"
#include "support/base64.hpp"
#include "support/compressibility.hpp"
#include "support/async_mutex.hpp"
#include "support/jwt.hpp"

namespace tamber::devserver {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Steering for tests: answers the agent should meet (HTTP errors, malformed token answers).
struct Behaviour {
  int token_status = 200;         // a non-2xx status makes the token exchange fail
  bool token_answer_object = false;  // answer with a JSON object instead of a JSON string
  int ws_status = 0;              // when set, the WebSocket handshake is refused with it
  int unregister_status = 200;
  long long ws_min_iat = 0;  // the WebSocket refuses (403) agent tokens issued before this time
};

struct AgentConnection {
  std::string agent_id;
  std::uint64_t serial = 0;
  std::function<awaitable<void>(std::string)> send;
  std::function<void(int, std::string)> close;
  std::function<awaitable<void>()> ping;  // a WebSocket ping, answered when its pong arrives
};

// A recorded message, {time, agent_id, message[, raw]}: shared, so that a waiter keeps a reply of
// megabytes without copying it.
using Entry = std::shared_ptr<const json>;

// What a waiter made of a message: nothing, a part of what it waits for, or the end of its wait.
enum class Take { no, part, done };

struct Waiter {
  std::function<Take(const Entry&)> take;
  std::shared_ptr<AsyncEvent> event;
  bool forget = false;  // what it takes is not kept in the server's memory (the record file still has it)
};

constexpr const char* CONSOLE_COOKIE = "tamberline_console";

class Server {
 public:
  Server(asio::io_context& loop, const Settings& s) : loop_(loop), settings_(s) {
    if (s.record_file) {
      // The record holds every agent message (file contents, script output): its owner's alone,
      // and never written through a link someone put at its name.
      const int fd = ::open(s.record_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot open the record " + *s.record_file + ": " + std::strerror(errno));
      ::fchmod(fd, 0600);
      ::close(fd);
      record_.open(*s.record_file, std::ios::app);
    }
  }

  asio::io_context& loop_;
  Settings settings_;
  Behaviour behaviour_;
  std::ofstream record_;
  std::map<std::string, std::shared_ptr<AgentConnection>> agents_;
  std::set<std::string> known_agents_;
  std::set<std::string> revoked_;
  std::map<std::string, long long> last_seen_;  // the time of each agent's last message
  // A console login: when it was made and last used, and the terminals opened through it
  // (agent, terminal id), ended when the login is forgotten (log out, expiry, the cap).
  struct ConsoleSession {
    std::chrono::steady_clock::time_point created, used;
    std::set<std::pair<std::string, std::string>> terminals;
  };
  std::map<std::string, ConsoleSession> console_sessions_;  // by the cookie handed out at login
  std::uint64_t console_calls_ = 0;
  std::vector<Entry> messages_;
  std::list<Waiter> waiters_;
  std::uint64_t serial_ = 0;
  std::shared_ptr<AsyncEvent> changed_ = std::make_shared<AsyncEvent>(loop_.get_executor());

  void notify() {
    changed_->set();
    changed_ = std::make_shared<AsyncEvent>(loop_.get_executor());
  }

  std::string issue_token(const std::string& agent_id) {
    const auto now = jwt::now_seconds();
    return jwt::sign_hs256(json{{"sub", agent_id}, {"iat", now}, {"nbf", now}, {"exp", now + settings_.token_lifetime}},
                           settings_.secret);
  }

  std::optional<json> verify(const std::string& token) {
    try {
      return jwt::verify_hs256(token, settings_.secret, jwt::now_seconds());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  static std::string bearer(const Request& req) { return bearer_of(req); }
  template <typename Fields>
  static std::string bearer_of(const Fields& fields) {
    const std::string auth(fields[http::field::authorization]);
    return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
  }

  // The control API runs anything on every agent: its token is compared in constant time.
  bool is_control_token(const std::string& given) const {
    if (!settings_.control_token) return true;
    const std::string& want = *settings_.control_token;
    return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
  }
  // The bearer token, or the cookie of a console login (a browser's requests carry no bearer).
  template <typename Fields>
  bool control_authorised(const Fields& fields) const {
    return is_control_token(bearer_of(fields)) || console_session(fields);
  }
  template <typename Fields>
  bool console_session(const Fields& fields) const {
    return console_cookie(fields).has_value();
  }
  // The cookie of a console login still valid, when the request carries one.
  template <typename Fields>
  std::optional<std::string> console_cookie(const Fields& fields) const {
    auto cookie = console::cookie_value(std::string(fields[http::field::cookie]), CONSOLE_COOKIE);
    if (!cookie) return std::nullopt;
    const auto it = console_sessions_.find(*cookie);
    if (it == console_sessions_.end() || expired(it->second, std::chrono::steady_clock::now())) return std::nullopt;
    return cookie;
  }
  bool expired(const ConsoleSession& session, std::chrono::steady_clock::time_point now) const {
    return now - session.used >= std::chrono::seconds(settings_.console_idle_seconds) ||
           now - session.created >= std::chrono::seconds(settings_.console_lifetime_seconds);
  }
  // Forgets a console login and ends the terminals opened through it (on the agents still
  // connected; the others ended theirs with their link).
  void forget_console_session(const std::string& cookie) {
    const auto it = console_sessions_.find(cookie);
    if (it == console_sessions_.end()) return;
    for (const auto& [agent_id, terminal] : it->second.terminals) {
      const auto agent = agents_.find(agent_id);
      if (agent == agents_.end()) continue;
      const json call = {{"type", "call"}, {"function", "terminate_terminal_session"}, {"args", json::array({terminal})},
                         {"call_id", "console-end-" + std::to_string(++console_calls_)}};
      asio::co_spawn(loop_, agent->second->send(wire::dumps(call)), asio::detached);
    }
    console_sessions_.erase(it);
  }
  void forget_expired_console_sessions() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> gone;
    for (const auto& [cookie, session] : console_sessions_)
      if (expired(session, now)) gone.push_back(cookie);
    for (const auto& cookie : gone) forget_console_session(cookie);
  }
  awaitable<void> expire_console_sessions() {
    asio::steady_timer timer(loop_);
    for (;;) {
      timer.expires_after(std::chrono::seconds(std::clamp(settings_.console_idle_seconds / 4, 1LL, 60LL)));
      co_await timer.async_wait(asio::use_awaitable);
      forget_expired_console_sessions();
    }
  }

  // A web page can reach a server on this machine's loopback through a name of its own that
  // resolves there (DNS rebinding); its requests then carry that name as Host. Only requests
  // that name the loopback itself reach the control API.
  static bool loopback_host(std::string host) {
    if (host.starts_with("[")) {
      const auto close = host.find(']');
      if (close == std::string::npos) return false;
      const std::string rest = host.substr(close + 1);
      if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
      return host.substr(1, close - 1) == "::1";
    }
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
      if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
      host.resize(colon);
    }
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    return !ec && address.is_loopback();
  }

  Response reply(const Request& req, http::status status, const std::string& body,
                 const std::string& type = "application/json") {
    Response res{status, req.version()};
    res.set(http::field::server, "tamberline-devserver");
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = body;
    res.prepare_payload();
    return res;
  }
  Response reply_json(const Request& req, http::status status, const json& body) {
    return reply(req, status, wire::dumps(body));
  }

  void record(const std::string& agent_id, json message, const std::string& raw,
              std::chrono::system_clock::time_point received = std::chrono::system_clock::now()) {
    const bool is_register = message.is_object() && message.value("type", "") == "register";
    json entry = json::object();
    entry["time"] = jwt::now_seconds();
    // When the whole message was in (before it was recorded): what benchmarks time a reply by.
    entry["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(received.time_since_epoch()).count();
    entry["agent_id"] = agent_id;
    entry["message"] = std::move(message);
    // The exact text of register messages, so that their byte form can be checked.
    if (is_register) entry["raw"] = raw;
    if (record_) {
      record_ << wire::dumps(entry) << "\n";
      record_.flush();
    }
    last_seen_[agent_id] = entry["time"].get<long long>();
    const Entry shared = std::make_shared<const json>(std::move(entry));
    bool answered = false, forget = false;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      const Take t = it->take(shared);
      answered |= t != Take::no;
      forget |= t != Take::no && it->forget;
      if (t == Take::done) {
        it->event->set();
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    if (!(answered && (settings_.forget_answered || forget))) messages_.push_back(shared);
    notify();
  }

  awaitable<Response> route(Request req) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    forget_expired_console_sessions();
    if (const auto cookie = console_cookie(req)) console_sessions_[*cookie].used = std::chrono::steady_clock::now();
    if (req.method() == http::verb::post && path == "/api/agenttoken") co_return token_exchange(req);
    if (req.method() == http::verb::post && path == "/api/agentunregister") co_return unregister(req);
    if (req.method() == http::verb::get && path.rfind("/files/", 0) == 0) co_return serve_file(req, path.substr(7));
    if (req.method() == http::verb::get)
      if (auto page = console::tray_page(path, query_part(target))) {
        Response res = reply(req, http::status::ok, std::move(*page), "text/html; charset=utf-8");
        res.set("Content-Security-Policy", "default-src 'none'");
        co_return res;
      }
    if (path == "/" || path == "/console" || path.rfind("/console/", 0) == 0) {
      if (!loopback_host(std::string(req[http::field::host])))
        co_return reply(req, http::status::forbidden, "The console answers only to a loopback host name.\n", "text/plain");
      co_return console_route(req, path, target);
    }
    if (path.rfind("/control/", 0) == 0) {
      if (!control_authorised(req)) co_return reply_json(req, http::status::unauthorized, {{"error", "control token required"}});
      if (!loopback_host(std::string(req[http::field::host])))
        co_return reply_json(req, http::status::forbidden, {{"error", "control requests must name a loopback host"}});
      // A browser names the page that sends; only the server's own pages may send.
      if (const std::string origin(req[http::field::origin]); !origin.empty() && !same_origin(origin, req))
        co_return reply_json(req, http::status::forbidden, {{"error", "control requests from another origin"}});
      // A page can send text/plain anywhere without asking; JSON needs the browser's permission.
      const std::string type(req[http::field::content_type]);
      if (req.method() != http::verb::get && type.rfind("application/json", 0) != 0)
        co_return reply_json(req, http::status::unsupported_media_type, {{"error", "control requests carry application/json"}});
      co_return co_await control(req, path, target);
    }
    co_return reply_json(req, http::status::not_found, {{"error", "not found"}});
  }

  Response token_exchange(const Request& req) {
    if (behaviour_.token_status < 200 || behaviour_.token_status >= 300)
      return reply_json(req, static_cast<http::status>(behaviour_.token_status), {{"error", "steered failure"}});
    const std::string presented = bearer(req);
    std::string agent_id;
    if (settings_.registration_tokens.contains(presented)) {
      agent_id = boost::uuids::to_string(boost::uuids::random_generator()());
    } else if (auto claims = verify(presented); claims && claims->contains("sub") && !revoked_.contains((*claims)["sub"].get<std::string>())) {
      agent_id = (*claims)["sub"].get<std::string>();
    } else {
      return reply_json(req, http::status::unauthorized, {{"error", "unknown registration token"}});
    }
    known_agents_.insert(agent_id);
    const json answer = {{"token", issue_token(agent_id)}};
    if (behaviour_.token_answer_object) return reply_json(req, http::status::ok, answer);
    // The answer is a JSON string whose content is the JSON text of the object.
    return reply_json(req, http::status::ok, json(wire::dumps(answer)));
  }

  Response unregister(const Request& req) {
    if (behaviour_.unregister_status < 200 || behaviour_.unregister_status >= 300)
      return reply_json(req, static_cast<http::status>(behaviour_.unregister_status), {{"error", "steered failure"}});
    auto claims = verify(bearer(req));
    if (!claims || !claims->contains("sub")) return reply_json(req, http::status::unauthorized, {{"error", "invalid token"}});
    const std::string id = (*claims)["sub"].get<std::string>();
    revoked_.insert(id);
    return reply_json(req, http::status::ok, {{"status", "unregistered"}, {"agent_id", id}});
  }

  Response serve_file(const Request& req, const std::string& name) {
    if (!settings_.files_dir || name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos)
      return reply_json(req, http::status::not_found, {{"error", "not found"}});
    std::ifstream in(*settings_.files_dir + "/" + name, std::ios::binary);
    if (!in) return reply_json(req, http::status::not_found, {{"error", "not found"}});
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return reply(req, http::status::ok, body, "application/octet-stream");
  }

  bool same_origin(const std::string& origin, const Request& req) const {
    const std::string scheme = settings_.cert_file ? "https://" : "http://";
    return origin == scheme + std::string(req[http::field::host]);
  }

  // The browser console: its pages under /console/, behind the control token. The token is
  // given once (the login form, or ?token= in the address) and exchanged for a cookie that
  // scripts cannot read and no other site's page sends.
  Response console_route(const Request& req, const std::string& path, const std::string& target) {
    if (path == "/" || path == "/console") return redirect(req, "/console/");
    const std::string rest = path.substr(std::string("/console/").size());
    if (rest == "login" && req.method() == http::verb::post) {
      const auto token = console::form_value(req.body(), "token");
      if (!token || !is_control_token(*token)) return redirect(req, "/console/login?failed");
      return log_in(req);
    }
    if (rest == "logout" && req.method() == http::verb::post) {
      // Another site's page may not log the console out (one that hides where it is, "null",
      // included: the console's own pages name their origin).
      if (const std::string origin(req[http::field::origin]); !origin.empty() && !same_origin(origin, req))
        return reply(req, http::status::forbidden, "Log out from the console's own page.\n", "text/plain");
      if (const auto cookie = console::cookie_value(std::string(req[http::field::cookie]), CONSOLE_COOKIE))
        forget_console_session(*cookie);
      Response res = redirect(req, "/console/login");
      res.set(http::field::set_cookie, std::string(CONSOLE_COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
      return res;
    }
    if (req.method() != http::verb::get) return reply(req, http::status::method_not_allowed, "", "text/plain");
    // The login page and what it needs are open; they hold nothing of the agents.
    if (rest == "login" || rest == "login.js" || rest == "console.css") return console_file(req, rest == "login" ? "login.html" : rest);
    if (rest.empty()) {
      if (const auto token = console::form_value(query_part(target), "token")) {
        if (!is_control_token(*token)) return redirect(req, "/console/login?failed");
        return log_in(req);
      }
    }
    if (!console_session(req)) {
      if (rest.empty() || rest.ends_with(".html")) return redirect(req, "/console/login");
      return reply(req, http::status::unauthorized, "", "text/plain");
    }
    return console_file(req, rest);
  }

  Response log_in(const Request& req) {
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) return reply(req, http::status::internal_server_error, "", "text/plain");
    std::string session;
    for (unsigned char c : random) session += "0123456789abcdef"[c >> 4], session += "0123456789abcdef"[c & 15];
    while (!console_sessions_.empty() && console_sessions_.size() >= settings_.console_sessions_max) {
      const auto oldest = std::min_element(console_sessions_.begin(), console_sessions_.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      forget_console_session(oldest->first);
    }
    const auto now = std::chrono::steady_clock::now();
    console_sessions_[session] = ConsoleSession{now, now, {}};
    // The token leaves the address bar (and the history) with the redirect.
    Response res = redirect(req, "/console/");
    res.set(http::field::set_cookie, std::string(CONSOLE_COOKIE) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict" +
                                         (settings_.cert_file ? "; Secure" : ""));
    return res;
  }

  Response redirect(const Request& req, const std::string& to) {
    Response res = reply(req, http::status::see_other, "", "text/plain");
    res.set(http::field::location, to);
    res.set(http::field::cache_control, "no-store");
    return res;
  }

  Response console_file(const Request& req, const std::string& name) {
    const auto file = settings_.console_dir ? console::file_for(*settings_.console_dir, name) : std::nullopt;
    std::ifstream in;
    if (file && !std::filesystem::is_directory(*file)) in.open(*file, std::ios::binary);
    if (!in.is_open() || !in) return reply(req, http::status::not_found, "not found\n", "text/plain");
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Response res = reply(req, http::status::ok, body, console::content_type(*file));
    // Scripts only from the server itself, none inline: an agent's text that reached markup
    // by mistake still could not run.
    res.set("Content-Security-Policy",
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    res.set("X-Content-Type-Options", "nosniff");
    // Nothing of the console's addresses goes to another site; its own forms name their origin
    // (under "no-referrer" a form's POST says "null"), which the log out checks.
    res.set("Referrer-Policy", "same-origin");
    res.set(http::field::cache_control, "no-store");
    return res;
  }

  static std::string query_part(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }

  static std::string query_value(const std::string& target, const std::string& key) {
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::stringstream in(target.substr(q + 1));
    std::string pair;
    while (std::getline(in, pair, '&')) {
      const auto eq = pair.find('=');
      if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    }
    return "";
  }

  bool matches(const json& entry, const std::string& agent, const std::string& type) {
    if (!agent.empty() && entry["agent_id"] != agent) return false;
    const json& m = entry["message"];
    return type.empty() || (m.is_object() && m.value("type", "") == type);
  }

  awaitable<Response> control(Request req, const std::string& path, const std::string& target) {
    json body = json::object();
    if (!req.body().empty()) {
      auto parsed = wire::parse(req.body());
      if (!parsed || !parsed->is_object()) co_return reply_json(req, http::status::bad_request, {{"error", "body must be a JSON object"}});
      body = *parsed;
    }
    if (path == "/control/agents") {
      json list = json::array();
      for (const auto& id : known_agents_) {
        json last_register = nullptr;
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
          if (matches(**it, id, "register")) {
            last_register = (**it)["message"];
            break;
          }
        list.push_back({{"agent_id", id}, {"connected", agents_.contains(id)}, {"unregistered", revoked_.contains(id)},
                        {"register", last_register},
                        {"last_seen", last_seen_.contains(id) ? json(last_seen_.at(id)) : json(nullptr)}});
      }
      co_return reply_json(req, http::status::ok, list);
    }
    if (path == "/control/behaviour") {
      behaviour_.token_status = body.value("token_status", behaviour_.token_status);
      behaviour_.token_answer_object = body.value("token_answer_object", behaviour_.token_answer_object);
      behaviour_.ws_status = body.value("ws_status", behaviour_.ws_status);
      behaviour_.unregister_status = body.value("unregister_status", behaviour_.unregister_status);
      behaviour_.ws_min_iat = body.value("ws_min_iat", behaviour_.ws_min_iat);
      if (body.contains("configuration_settings")) settings_.configuration_settings = body["configuration_settings"];
      co_return reply_json(req, http::status::ok, {{"ok", true}});
    }
    if (path == "/control/messages") {
      // Waits (up to timeout seconds) until at least count messages match, then lists them all.
      const std::string agent = query_value(target, "agent"), type = query_value(target, "type");
      const std::string count_text = query_value(target, "count"), timeout_text = query_value(target, "timeout");
      const std::size_t count = count_text.empty() ? 0 : std::stoul(count_text);
      // skip: the first matches are left out (a poller that has them already waits for the next).
      const std::string skip_text = query_value(target, "skip");
      const std::size_t skip = skip_text.empty() ? 0 : std::stoul(skip_text);
      const double timeout = timeout_text.empty() ? 0 : std::stod(timeout_text);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout * 1000));
      for (;;) {
        // Counted first: copying large recorded replies on every wake-up would keep this loop
        // from reading the agents' messages (and answering their pings) for seconds.
        const auto matching = static_cast<std::size_t>(
            std::count_if(messages_.begin(), messages_.end(), [&](const Entry& e) { return matches(*e, agent, type); }));
        if (matching >= skip + count || std::chrono::steady_clock::now() >= deadline) {
          json found = json::array();
          std::size_t seen = 0;
          for (const auto& e : messages_)
            if (matches(*e, agent, type) && seen++ >= skip) found.push_back(*e);
          co_return reply_json(req, http::status::ok, found);
        }
        auto changed = changed_;
        co_await changed->wait_for(deadline - std::chrono::steady_clock::now());
      }
    }
    // /control/agents/{id}/send and /control/agents/{id}/close
    const std::string prefix = "/control/agents/";
    if (path.rfind(prefix, 0) == 0 && req.method() == http::verb::post) {
      const std::string rest = path.substr(prefix.size());
      const auto slash = rest.find('/');
      const std::string id = rest.substr(0, slash), action = slash == std::string::npos ? "" : rest.substr(slash + 1);
      auto it = agents_.find(id);
      if (it == agents_.end()) co_return reply_json(req, http::status::not_found, {{"error", "agent not connected"}});
      auto agent = it->second;
      if (action == "close") {
        agent->close(body.value("code", 1000), body.value("reason", ""));
        co_return reply_json(req, http::status::ok, {{"ok", true}});
      }
      if (action == "send") {
        const auto cookie = console_cookie(req);
        auto answer = co_await send_and_wait(req, agent, body);
        if (cookie) note_console_terminal(*cookie, id, body, answer);
        co_return answer;
      }
      if (action == "bench") co_return co_await bench(req, agent, body);
    }
    co_return reply_json(req, http::status::not_found, {{"error", "not found"}});
  }

  // Keeps the terminals a console login opens, so that forgetting the login ends them.
  void note_console_terminal(const std::string& cookie, const std::string& agent_id, const json& body, const Response& answer) {
    const auto session = console_sessions_.find(cookie);
    if (session == console_sessions_.end() || !body.contains("message") || !body["message"].is_object()) return;
    const json& message = body["message"];
    const std::string function = message.value("function", "");
    if (message.value("type", "") != "call" || (function != "create_terminal_session" && function != "terminate_terminal_session")) return;
    json terminal;
    if (message.contains("args") && message["args"].is_array() && !message["args"].empty()) terminal = message["args"][0];
    else if (message.contains("kwargs") && message["kwargs"].is_object()) terminal = message["kwargs"].value("terminal_id", json());
    if (!terminal.is_string() && !terminal.is_number_integer()) return;
    const std::string id = terminal.is_string() ? terminal.get<std::string>() : terminal.dump();
    if (function == "terminate_terminal_session") {
      session->second.terminals.erase({agent_id, id});
      return;
    }
    if (answer.result() != http::status::ok) return;
    const auto reply = wire::parse(answer.body());
    const json* result = reply && reply->is_object() && reply->contains("reply") && (*reply)["reply"].is_object() &&
                                 (*reply)["reply"].contains("result")
                             ? &(*reply)["reply"]["result"]
                             : nullptr;
    if (result && result->is_object() && result->value("success", json()) == json(true)) session->second.terminals.insert({agent_id, id});
  }

  // Sends body.message; with body.wait ("call_id" or "request_id") waits for the reply that
  // carries the same id, reassembling chunked results.
  awaitable<Response> send_and_wait(const Request& req, std::shared_ptr<AgentConnection> agent, const json& body) {
    // "raw" sends a text as it is (malformed messages for tests); "message" a JSON object.
    if (body.contains("raw") && body["raw"].is_string()) {
      try {
        co_await agent->send(body["raw"].get<std::string>());
      } catch (const std::exception& e) {
        co_return reply_json(req, http::status::bad_gateway, {{"error", std::string("send failed: ") + e.what()}});
      }
      co_return reply_json(req, http::status::ok, {{"sent", true}});
    }
    if (!body.contains("message") || !body["message"].is_object())
      co_return reply_json(req, http::status::bad_request, {{"error", "message must be an object"}});
    const json message = body["message"];
    const std::string wait_key = body.value("wait", "");
    const double timeout = body.value("timeout", 30.0);
    const bool forget = body.value("forget", false);
    if (!wait_key.empty() && !message.contains(wait_key))
      co_return reply_json(req, http::status::bad_request, {{"error", "message has no " + wait_key}});
    Exchange ex;
    try {
      ex = co_await request(agent, message, wait_key, std::chrono::milliseconds(static_cast<long>(timeout * 1000)), true, forget);
    } catch (const std::exception& e) {
      co_return reply_json(req, http::status::bad_gateway, {{"error", std::string("send failed: ") + e.what()}});
    }
    if (wait_key.empty()) co_return reply_json(req, http::status::ok, {{"sent", true}});
    if (!ex.answered) co_return reply_json(req, http::status::gateway_timeout, {{"error", "no reply in time"}, {"chunks", ex.chunks}});
    co_return reply_json(req, http::status::ok, exchange_summary(ex));
  }

  struct Exchange {
    bool answered = false;
    Entry entry;  // the reply's record
    int chunks = 0;
    std::string chunk_text;
    const json& reply() const {
      static const json none;
      return entry ? entry->at("message") : none;
    }
  };

  static json exchange_summary(const Exchange& ex) {
    json out = {{"reply", ex.reply()}, {"chunks", ex.chunks}};
    if (ex.chunks) {
      auto assembled = wire::parse(ex.chunk_text);
      out["chunk_bytes"] = ex.chunk_text.size();
      out["chunks_match_result"] = assembled && ex.reply().contains("result") && *assembled == ex.reply()["result"];
    }
    return out;
  }

  // Sends a message; with a wait key ("call_id" or "request_id") waits for the reply carrying
  // the same id, collecting the pieces of a chunked result on the way.
  // keep_chunks false counts the chunks without keeping their text (measurements).
  awaitable<Exchange> request(std::shared_ptr<AgentConnection> agent, json message, std::string wait_key,
                              std::chrono::milliseconds timeout, bool keep_chunks = true, bool forget = false) {
    auto state = std::make_shared<Exchange>();
    std::shared_ptr<AsyncEvent> event;
    if (!wait_key.empty()) {
      const json id = message[wait_key];
      event = std::make_shared<AsyncEvent>(loop_.get_executor());
      const std::string agent_id = agent->agent_id;
      waiters_.push_back({[=](const Entry& recorded) {
                            const json& entry = *recorded;
                            if (entry["agent_id"] != agent_id) return Take::no;
                            const json& m = entry["message"];
                            if (!m.is_object() || !m.contains(wait_key) || m[wait_key] != id) return Take::no;
                            if (m.value("type", "") == "chunk") {
                              if (const auto data = m.find("data"); keep_chunks && data != m.end() && data->is_string())
                                state->chunk_text += data->get_ref<const std::string&>();
                              ++state->chunks;
                              return Take::part;
                            }
                            state->entry = recorded;
                            return Take::done;
                          },
                          event, forget});
    }
    try {
      co_await agent->send(wire::dumps(message));
    } catch (...) {
      forget_waiter(event);
      throw;
    }
    if (event) state->answered = co_await event->wait_for(timeout);
    if (event && !state->answered) forget_waiter(event);
    co_return std::move(*state);
  }

  // A waiter whose request ended without its reply (a time-out, a failed send) goes, with
  // whatever it had gathered.
  void forget_waiter(const std::shared_ptr<AsyncEvent>& event) {
    if (event) waiters_.remove_if([&](const Waiter& w) { return w.event == event; });
  }

  // Measurements through the same socket and process as real traffic (bench/ drives these).
  awaitable<Response> bench(const Request& req, std::shared_ptr<AgentConnection> agent, const json& body) {
    using clock = std::chrono::steady_clock;
    const std::string kind = body.value("kind", "");
    const auto limit = std::chrono::seconds(120);
    int serial = 0;
    // Names and arguments are built before each co_await (GCC 12: temporaries in an awaited
    // expression, see support/async.hpp).
    const std::string function = body.value("function", std::string("get_file_info"));
    const std::string path = body.value("path", std::string());
    static const std::string fn_start_download = "start_chunked_download", fn_get_chunk = "get_download_chunk",
                             fn_finish_download = "finalize_chunked_download", fn_start_upload = "start_chunked_upload",
                             fn_upload_chunk = "upload_chunk", fn_finish_upload = "finalize_chunked_upload";
    // The reply's record (a file chunk's result is not copied), or its result.
    auto call_entry = [&](const std::string& function, json args) -> awaitable<Entry> {
      json message = {{"type", "call"}, {"function", function}, {"args", std::move(args)},
                      {"call_id", "bench-" + std::to_string(++serial)}};
      Exchange ex = co_await request(agent, std::move(message), "call_id", limit, false);
      if (!ex.answered) throw std::runtime_error("no reply in time");
      co_return ex.entry;
    };
    auto call = [&](const std::string& function, json args) -> awaitable<json> {
      auto pending = call_entry(function, std::move(args));
      const Entry entry = co_await std::move(pending);
      co_return entry->at("message").value("result", json());
    };
    if (kind == "roundtrip" || kind == "ping") {
      const int count = body.value("count", 2000);
      const json args = body.value("args", json::array({"/"}));
      std::vector<double> micros;
      for (int i = 0; i < count; ++i) {
        const auto t0 = clock::now();
        if (kind == "ping") co_await agent->ping();
        else co_await call(function, args);
        micros.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
      }
      std::sort(micros.begin(), micros.end());
      co_return reply_json(req, http::status::ok,
                           {{"count", count}, {"p50_us", micros[micros.size() / 2]}, {"p99_us", micros[micros.size() * 99 / 100]},
                            {"min_us", micros.front()}, {"max_us", micros.back()}});
    }
    if (kind == "typed") {
      // A message answered by a reply of a known type (no id to match): one at a time.
      const int count = body.value("count", 200);
      const std::string reply_type = body.value("reply_type", std::string());
      std::vector<double> micros;
      for (int i = 0; i < count; ++i) {
        json message = body.value("message", json::object());
        message["n"] = i;
        auto event = std::make_shared<AsyncEvent>(loop_.get_executor());
        const std::string agent_id = agent->agent_id;
        waiters_.push_back({[agent_id, reply_type](const Entry& entry) {
                              const bool done = (*entry)["agent_id"] == agent_id && (*entry)["message"].is_object() &&
                                                (*entry)["message"].value("type", std::string()) == reply_type;
                              return done ? Take::done : Take::no;
                            },
                            event});
        const auto t0 = clock::now();
        co_await agent->send(wire::dumps(message));
        if (!co_await event->wait_for(limit)) {
          forget_waiter(event);
          throw std::runtime_error("no reply in time");
        }
        micros.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
      }
      std::sort(micros.begin(), micros.end());
      co_return reply_json(req, http::status::ok,
                           {{"count", count}, {"p50_us", micros[micros.size() / 2]}, {"p99_us", micros[micros.size() * 99 / 100]}});
    }
    if (kind == "download") {
      const auto t0 = clock::now();
      json start_args = json::array({path, body.value("chunk_size", 524288)});
      json started = co_await call(fn_start_download, start_args);
      if (started.value("success", false) != true) co_return reply_json(req, http::status::bad_request, started);
      // `window` chunks are asked for at once (each chunk stands alone), one after another by default.
      std::size_t bytes = 0;
      long long next = 0;
      const long long total = started["total_chunks"].get<long long>();
      const int window = std::max(1, body.value("window", 1));
      int running = window;
      std::exception_ptr failure;
      AsyncEvent all_done(loop_.get_executor());
      // One closure for every fetcher, alive until all are done: their frames refer to it.
      auto fetch = [&]() -> awaitable<void> {
        while (next < total && !failure) {
          json chunk_args = json::array({started["session_id"], next++});
          const Entry chunk = co_await call_entry(fn_get_chunk, chunk_args);
          // Counted once decoded, as a server that keeps the file has it.
          const json& result = chunk->at("message").at("result");
          const auto text = result.find("chunk_data");
          const auto content = text != result.end() && text->is_string() ? base64::decode(text->get_ref<const std::string&>()) : std::nullopt;
          if (!content || content->size() != result.value("chunk_size", 0ull)) throw std::runtime_error("a chunk's content did not decode");
          bytes += content->size();
        }
      };
      for (int w = 0; w < window; ++w) {
        asio::co_spawn(loop_, fetch(), [&](std::exception_ptr e) {
          if (e && !failure) failure = e;
          if (--running == 0) all_done.set();
        });
      }
      co_await all_done.wait();
      if (failure) std::rethrow_exception(failure);
      json finish_args = json::array({started["session_id"]});
      co_await call(fn_finish_download, finish_args);
      const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
      co_return reply_json(req, http::status::ok, {{"bytes", bytes}, {"seconds", seconds}, {"mb_per_s", bytes / seconds / 1e6}});
    }
    if (kind == "upload") {
      const std::size_t size = body.value("size", 64ull << 20), piece = body.value("chunk_size", 524288ull);
      std::string data(size, '\0');
      std::mt19937_64 rng(1);
      for (std::size_t i = 0; i < size; i += 8) {  // eight random bytes per draw
        const std::uint64_t v = rng();
        std::memcpy(data.data() + i, &v, std::min<std::size_t>(8, size - i));
      }
      const auto t0 = clock::now();
      json start_args = json::array({path, size, true});
      json started = co_await call(fn_start_upload, start_args);
      if (started.value("success", false) != true) co_return reply_json(req, http::status::bad_request, started);
      for (std::size_t off = 0, i = 0; off < size; off += piece, ++i)
      {
        json piece_args = json::array({started["session_id"], base64::encode(std::string_view(data).substr(off, piece)), i});
        co_await call(fn_upload_chunk, piece_args);
      }
      json finish_args = json::array({started["session_id"]});
      json done = co_await call(fn_finish_upload, finish_args);
      const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
      co_return reply_json(req, http::status::ok, {{"bytes", size}, {"seconds", seconds}, {"mb_per_s", size / seconds / 1e6}, {"final", done}});
    }
    if (kind == "keystrokes" || kind == "terminal_cat") {
      // An open terminal (`terminal_id`) is driven the way a terminal page does it: input,
      // then get_terminal_output polls with `timeout` until what is awaited shows.
      static const std::string fn_input = "send_terminal_input", fn_output = "get_terminal_output";
      const json terminal = body.value("terminal_id", json("bench"));
      const json poll_timeout = body.value("timeout", json(0.1));
      json poll_args = json::array({terminal, poll_timeout});
      if (kind == "keystrokes") {
        const int count = body.value("count", 200);
        std::vector<double> micros;
        for (int i = 0; i < count; ++i) {
          const std::string key(1, static_cast<char>('a' + i % 26));
          json input_args = json::array({terminal, key});
          const auto t0 = clock::now();
          co_await call(fn_input, input_args);
          std::string seen;
          while (seen.find(key) == std::string::npos) {
            json out = co_await call(fn_output, poll_args);
            seen += out.value("output", std::string());
            if (clock::now() - t0 > limit) throw std::runtime_error("no echo in time");
          }
          micros.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
        }
        std::sort(micros.begin(), micros.end());
        co_return reply_json(req, http::status::ok,
                             {{"count", count}, {"p50_us", micros[micros.size() / 2]}, {"p99_us", micros[micros.size() * 99 / 100]}});
      }
      const std::string marker = "END-OF-" + std::to_string(serial + 4242);
      json input_args = json::array({terminal, "cat '" + path + "'; echo " + marker.substr(0, 4) + "'" + marker.substr(4) + "'\r"});
      const auto t0 = clock::now();
      co_await call(fn_input, input_args);
      std::size_t bytes = 0;
      std::string tail;
      for (;;) {
        json out = co_await call(fn_output, poll_args);
        const std::string text = out.value("output", std::string());
        bytes += text.size();
        tail = (tail + text).substr(tail.size() + text.size() > 4096 ? tail.size() + text.size() - 4096 : 0);
        if (tail.find(marker) != std::string::npos) break;
        if (clock::now() - t0 > limit) throw std::runtime_error("no end marker in time");
      }
      const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
      co_return reply_json(req, http::status::ok, {{"bytes", bytes}, {"seconds", seconds}, {"mb_per_s", bytes / seconds / 1e6}});
    }
    co_return reply_json(req, http::status::bad_request,
                         {{"error", "kind must be roundtrip, ping, typed, download, upload, keystrokes or terminal_cat"}});
  }

  template <typename Stream>
  awaitable<void> serve_websocket(Stream stream, Request req, beast::flat_buffer buffer) {
    const std::string target(req.target());
    const std::string prefix = "/ws/";
    std::string agent_id = target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : "";
    agent_id = agent_id.substr(0, agent_id.find('?'));
    auto claims = verify(bearer(req));
    int refuse = 0;
    if (behaviour_.ws_status) refuse = behaviour_.ws_status;
    else if (agent_id.empty()) refuse = 404;
    else if (!claims || claims->value("sub", "") != agent_id || revoked_.contains(agent_id)) refuse = 403;
    else if (claims->value("iat", 0LL) < behaviour_.ws_min_iat) refuse = 403;
    if (refuse) {
      Response res = reply_json(req, static_cast<http::status>(refuse), {{"error", "refused"}});
      res.keep_alive(false);
      boost::system::error_code ec;
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    websocket::permessage_deflate pmd;
    pmd.server_enable = settings_.deflate;
    pmd.compLevel = 1;  // the agent's own setting: compression must not be what a transfer measures
    ws.set_option(pmd);
    ws.read_message_max(512u << 20);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(1u << 16);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tamberline-devserver"); }));
    co_await ws.async_accept(req, asio::use_awaitable);
    ws.text(true);
    known_agents_.insert(agent_id);
    auto conn = std::make_shared<AgentConnection>();
    conn->agent_id = agent_id;
    conn->serial = ++serial_;
    auto lock = std::make_shared<AsyncMutex>();
    bool open = true;
    conn->send = [&ws, lock, &open, deflate = settings_.deflate](std::string text) -> awaitable<void> {
      co_await lock->lock();
      AsyncLockGuard guard(*lock);
      if (!open) throw std::runtime_error("connection closed");
      if (deflate) ws.compress(compressibility::worth_compressing(text));  // as the agent chooses, message by message
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    };
    auto pong = std::make_shared<std::shared_ptr<AsyncEvent>>();
    ws.control_callback([pong](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && *pong) (*pong)->set();
    });
    conn->ping = [&ws, lock, pong, this]() -> awaitable<void> {
      *pong = std::make_shared<AsyncEvent>(loop_.get_executor());
      auto waiting = *pong;
      {
        co_await lock->lock();
        AsyncLockGuard guard(*lock);
        co_await ws.async_ping({}, asio::use_awaitable);
      }
      if (!co_await waiting->wait_for(std::chrono::seconds(10))) throw std::runtime_error("no pong");
    };
    conn->close = [&ws, lock, &open, this](int code, std::string reason) {
      if (!open) return;
      asio::co_spawn(loop_, [&ws, lock, code, reason]() -> awaitable<void> {
        co_await lock->lock();
        AsyncLockGuard guard(*lock);
        boost::system::error_code ec;
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                asio::redirect_error(asio::use_awaitable, ec));
      }, asio::detached);
    };
    if (auto old = agents_.find(agent_id); old != agents_.end())
      old->second->close(4000, "Another connection has taken over");
    agents_[agent_id] = conn;
    std::cout << "agent connected: " << agent_id << std::endl;
    notify();
    beast::flat_buffer in;  // kept across messages: a large one is not regrown each time
    for (;;) {
      in.consume(in.size());
      boost::system::error_code ec;
      co_await ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const auto received = std::chrono::system_clock::now();
      const std::string_view text(static_cast<const char*>(in.data().data()), in.size());  // a flat buffer is one piece
      auto message = wire::parse(text);
      if (!message) continue;
      const bool is_register = message->is_object() && message->value("type", "") == "register";
      record(agent_id, std::move(*message), is_register ? std::string(text) : std::string(), received);
      if (is_register) {
        json registered = {{"type", "registered"}, {"configuration_settings", settings_.configuration_settings}};
        asio::co_spawn(loop_, [conn, text = wire::dumps(registered)]() -> awaitable<void> {
          try {
            co_await conn->send(text);
          } catch (...) {
          }
        }, asio::detached);
      }
    }
    open = false;
    // Wait for writers that still hold the socket before it goes away.
    co_await lock->lock();
    lock->unlock();
    if (auto it = agents_.find(agent_id); it != agents_.end() && it->second == conn) agents_.erase(it);
    std::cout << "agent disconnected: " << agent_id << std::endl;
    notify();
  }

  template <typename Stream>
  awaitable<void> serve_http(Stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // (the parser holds a declared length against its limit while it reads the header)
      parser.body_limit(256u << 20);
      boost::system::error_code ec;
      beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(5));
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Only an authorised control request may carry a large body (a message for an agent);
      // anyone else is held to a few kilobytes before the server knows who they are.
      const std::string target(parser.get().target());
      const bool large = target.rfind("/control/", 0) == 0 && control_authorised(parser.get());
      constexpr std::uint64_t SMALL_BODY = 64u << 10;
      if (!large) {
        if (parser.content_length().value_or(0) > SMALL_BODY) co_return;
        parser.body_limit(SMALL_BODY);
      }
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        beast::get_lowest_layer(stream).expires_never();
        co_await serve_websocket(std::move(stream), std::move(req), std::move(buffer));
        co_return;
      }
      Response res = co_await route(req);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  awaitable<void> handle(tcp::socket socket, ssl::context* tls) {
    try {
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        co_await serve_http(std::move(stream));
      } else {
        co_await serve_http(beast::tcp_stream(std::move(socket)));
      }
    } catch (const std::exception& e) {
      std::cerr << "connection error: " << e.what() << std::endl;
    }
  }
};

}  // namespace

int serve(const Settings& settings) {
  asio::io_context loop(1);
  Server server(loop, settings);
  std::unique_ptr<ssl::context> tls;
  if (settings.cert_file) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(*settings.cert_file);
    tls->use_private_key_file(*settings.key_file, ssl::context::pem);
  }
  tcp::acceptor acceptor(loop);
  const tcp::endpoint endpoint(asio::ip::make_address(settings.host), settings.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  if (settings.port_file) {
    const std::string tmp = *settings.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::filesystem::rename(tmp, *settings.port_file);
  }
  std::cout << "tamberline-devserver listening on " << (tls ? "https" : "http") << "://" << settings.host << ":" << port
            << " (" << settings.registration_tokens.size() << " registration token(s))" << std::endl;
  if (settings.console_dir)
    std::cout << "console: " << (tls ? "https" : "http") << "://" << (settings.host == "0.0.0.0" || settings.host == "::" ? "127.0.0.1" : settings.host)
              << ":" << port << "/console/ (log in with the control token)" << std::endl;
  asio::co_spawn(loop, server.expire_console_sessions(), asio::detached);
  asio::co_spawn(loop, [&]() -> awaitable<void> {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(loop, server.handle(std::move(socket), tls.get()), asio::detached);
    }
  }, asio::detached);
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    std::cout << "tamberline-devserver stopping" << std::endl;
    loop.stop();
  });
  loop.run();
  return 0;
}

}  // namespace tamber::devserver

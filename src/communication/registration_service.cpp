#include "communication/registration_service.hpp"

#include "config.hpp"
#include "support/http_client.hpp"
#include "support/jwt.hpp"
#include "support/log.hpp"

namespace tamber::communication {
namespace {

spdlog::logger& logger() { return log::channel("communication.registration_service"); }

std::optional<std::string> string_field(const json& table, const char* key) {
  auto it = table.find(key);
  if (it == table.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

struct RegistrationService::State {
  Exchanger exchanger;
  Clock clock;
  Timing timing;

  mutable std::mutex mutex;  // guards the values and the flags below
  std::condition_variable wake;
  std::optional<std::string> token, url, agent_id;
  bool stopped = false;
  bool refresh_running = false;
  std::thread timer;
  bool timer_running = false;

  // Waits for d or until stop(); true when stop() came first.
  bool wait_stopped(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, d, [&] { return stopped; });
  }
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  std::string exchange_blocking(const std::string& url, const std::string& bearer) {
    auto delay = timing.first_retry;
    for (;;) {
      try {
        return exchanger(url, bearer);
      } catch (const std::exception& e) {
        logger().warn("Token exchange failed: {}. Retrying in {} seconds...", e.what(), delay.count() / 1000);
      }
      // A stop (shutdown) must not leave the process hanging for the rest of the retry loop.
      if (wait_stopped(delay)) throw RegistrationAborted();
      delay = std::min(delay * 2, timing.max_retry);
    }
  }

  std::optional<std::string> exchange_background(const std::string& url, const std::string& bearer) {
    auto delay = timing.first_retry;
    for (;;) {
      try {
        return exchanger(url, bearer);
      } catch (const std::exception& e) {
        if (is_stopped()) return std::nullopt;
        logger().warn("Background token exchange failed: {}. Retrying in {} seconds...", e.what(), delay.count() / 1000);
      }
      if (wait_stopped(delay)) return std::nullopt;
      delay = std::min(delay * 2, timing.max_retry);
    }
  }

  void keep(const std::string& new_token, const std::string& connection_url, const std::optional<std::string>& sub) {
    std::lock_guard lock(mutex);
    token = new_token;
    url = connection_url;
    agent_id = sub;
  }
};

namespace {

bool register_with(const std::shared_ptr<RegistrationService::State>& s, std::optional<json> agent_cfg) {
  auto dist = config::load_distribution_config();
  if (!dist) return false;
  auto table = dist->find("distribution");
  if (table == dist->end() || !table->is_object()) return false;
  auto reg_token = string_field(*table, "registration_token");
  auto reg_url = string_field(*table, "registration_url");
  auto conn_url = string_field(*table, "connection_url");
  if (!reg_token || !reg_url || !conn_url) return false;
  logger().debug("Registering as a new agent...");
  const std::string agent_token = s->exchange_blocking(*reg_url, *reg_token);
  const json payload = jwt::decode_payload(agent_token, false, s->clock());
  std::optional<std::string> sub;
  if (auto it = payload.find("sub"); it != payload.end())
    sub = it->is_string() ? it->get<std::string>() : wire::dumps(*it);
  s->keep(agent_token, *conn_url, sub);
  json doc = agent_cfg && agent_cfg->is_object() ? *agent_cfg : json::object();
  if (!doc.contains("agent") || !doc["agent"].is_object()) doc["agent"] = json::object();
  doc["agent"]["jwt"] = agent_token;
  doc["agent"]["registration_url"] = *reg_url;
  doc["agent"]["connection_url"] = *conn_url;
  config::save(doc);
  config::delete_distribution_config();
  return true;
}

void background_refresh(const std::shared_ptr<RegistrationService::State>& s, std::string current, std::string reg_url,
                        json agent_table, json document) {
  {
    std::lock_guard lock(s->mutex);
    if (s->refresh_running) {
      logger().debug("Background refresh already running, skipping immediate refresh");
      return;
    }
    s->refresh_running = true;
  }
  // Detached: a refresh in progress must not keep the process alive; the state it needs is shared.
  std::thread([s, current = std::move(current), reg_url = std::move(reg_url), agent_table = std::move(agent_table),
               document = std::move(document)]() mutable {
    try {
      logger().debug("Starting immediate background token refresh...");
      auto fresh = s->exchange_background(reg_url, current);
      if (fresh && !s->is_stopped()) {
        agent_table["jwt"] = *fresh;
        document["agent"] = agent_table;
        config::save(document);
        {
          std::lock_guard lock(s->mutex);
          s->token = *fresh;
        }
        logger().debug("Background token refresh completed successfully.");
      } else {
        logger().warn("Background token refresh failed or was stopped.");
      }
    } catch (const std::exception& e) {
      logger().error("Background token refresh error: {}", e.what());
    }
    std::lock_guard lock(s->mutex);
    s->refresh_running = false;
  }).detach();
}

bool ensure_with(const std::shared_ptr<RegistrationService::State>& s) {
  if (register_with(s, std::nullopt)) return true;
  auto doc = config::load();
  if (!doc || doc->empty()) return false;
  json agent = doc->contains("agent") && (*doc)["agent"].is_object() ? (*doc)["agent"] : json::object();
  auto token = string_field(agent, "jwt");
  auto conn_url = string_field(agent, "connection_url");
  auto reg_url = string_field(agent, "registration_url");
  if (!token || !conn_url) return register_with(s, doc);
  const std::int64_t now = s->clock();
  json payload;
  try {
    payload = jwt::decode_payload(*token, true, now);
  } catch (const std::exception&) {
    logger().warn("Agent token is no longer valid.");
    return false;
  }
  bool refresh_due = false;
  if (auto nbf = payload.find("nbf"); nbf != payload.end() && nbf->is_number())
    refresh_due = static_cast<double>(now) > nbf->get<double>() + 86400.0;
  std::optional<std::string> sub;
  if (auto it = payload.find("sub"); it != payload.end())
    sub = it->is_string() ? it->get<std::string>() : wire::dumps(*it);
  s->keep(*token, *conn_url, sub);
  if (refresh_due && reg_url) background_refresh(s, *token, *reg_url, agent, *doc);
  return true;
}

}  // namespace

std::string exchange_token(const std::string& url, const std::string& bearer) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
  req.body = "{}";
  req.timeout = std::chrono::seconds(30);
  req.max_body = 1u << 20;
  const auto res = http::request(req);
  if (!res.ok()) throw std::runtime_error("HTTP " + std::to_string(res.status) + " " + res.reason);
  auto outer = wire::parse(res.body);
  if (!outer) throw std::runtime_error("Response is not JSON");
  if (!outer->is_string()) throw std::runtime_error("Response is not a JSON string holding the token document");
  auto inner = wire::parse(outer->get<std::string>());
  if (!inner) throw std::runtime_error("Token document is not JSON");
  if (!inner->is_object() || inner->empty() || !inner->contains("token") || !(*inner)["token"].is_string()) {
    // The answer itself is not logged: a server's answer to a token request may hold a token.
    logger().error("Failed to get agent token: the answer ({} bytes) holds no token", res.body.size());
    throw std::runtime_error("Failed to get agent token.");
  }
  return (*inner)["token"].get<std::string>();
}

RegistrationService::RegistrationService() : RegistrationService(exchange_token, jwt::now_seconds, Timing{}) {}

RegistrationService::RegistrationService(Exchanger exchanger, Clock clock, Timing timing)
    : state_(std::make_shared<State>()) {
  state_->exchanger = std::move(exchanger);
  state_->clock = std::move(clock);
  state_->timing = timing;
}

RegistrationService::~RegistrationService() { stop(); }

bool RegistrationService::ensure_registered() { return ensure_with(state_); }
bool RegistrationService::register_agent(std::optional<json> agent_cfg) { return register_with(state_, std::move(agent_cfg)); }

void RegistrationService::start() {
  auto s = state_;
  std::lock_guard lock(s->mutex);
  if (s->timer_running) {
    logger().debug("RegistrationService already running.");
    return;
  }
  logger().debug("Starting periodic registration checks.");
  s->stopped = false;
  s->timer_running = true;
  if (s->timer.joinable()) s->timer.join();
  s->timer = std::thread([s] {
    for (;;) {
      if (s->wait_stopped(s->timing.daily)) return;
      bool busy;
      {
        std::lock_guard l(s->mutex);
        busy = s->refresh_running;
      }
      if (busy) {
        logger().debug("Background refresh already running, skipping periodic check");
        continue;
      }
      try {
        if (ensure_with(s)) logger().debug("Periodic registration check succeeded.");
        else logger().warn("Periodic registration check failed.");
      } catch (const RegistrationAborted&) {
        return;
      } catch (const std::exception& e) {
        logger().warn("Periodic registration check failed.");
        logger().debug("Periodic registration check error: {}", e.what());
      }
    }
  });
}

void RegistrationService::stop() {
  auto s = state_;
  std::thread timer;
  {
    std::lock_guard lock(s->mutex);
    s->stopped = true;
    s->refresh_running = false;
    if (s->timer_running) logger().debug("Stopping periodic registration checks.");
    s->timer_running = false;
    timer = std::move(s->timer);
  }
  s->wake.notify_all();
  if (timer.joinable()) {
    if (timer.get_id() == std::this_thread::get_id()) timer.detach();
    else timer.join();
  }
}

std::optional<std::string> RegistrationService::token() const {
  std::lock_guard lock(state_->mutex);
  return state_->token;
}
std::optional<std::string> RegistrationService::url() const {
  std::lock_guard lock(state_->mutex);
  return state_->url;
}
std::optional<std::string> RegistrationService::agent_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->agent_id;
}
bool RegistrationService::refresh_running() const {
  std::lock_guard lock(state_->mutex);
  return state_->refresh_running;
}

}  // namespace tamber::communication

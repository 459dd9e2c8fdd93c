#include "services/docker_api.hpp"

#include <cstdlib>
#include <filesystem>

#include "support/log.hpp"
#include "support/outside_json.hpp"
#include "support/url.hpp"

namespace tamber::services {

namespace {

spdlog::logger& logger() { return log::channel("services.docker_api"); }

// The newest API version this client is written for; an older daemon's own version is used.
constexpr int MAX_MINOR = 43;
constexpr int MIN_MINOR = 24;

int minor_of(const std::string& version) {
  if (!version.starts_with("1.")) return -1;
  try {
    return std::stoi(version.substr(2));
  } catch (const std::exception&) {
    return -1;
  }
}

std::string daemon_message(const http::Response& res) {
  try {
    const json body = wire::parse_outside(res.body);
    if (body.is_object() && body.contains("message") && body["message"].is_string()) return body["message"].get<std::string>();
  } catch (const std::exception&) {
  }
  return res.body.substr(0, 500);
}

// The daemon's error statuses as exceptions; any other answer passes through.
const http::Response& checked(const http::Response& res) {
  if (res.status == 404) throw DockerNotFound(daemon_message(res));
  if (res.status >= 400) throw DockerApiError(std::to_string(res.status) + " " + res.reason + ": " + daemon_message(res));
  return res;
}

}  // namespace

bool valid_container_ref(const std::string& ref) {
  if (ref.empty() || ref.size() > 255 || !std::isalnum(static_cast<unsigned char>(ref[0]))) return false;
  for (char c : ref)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

DockerEndpoint docker_endpoint(const std::optional<std::string>& docker_host, const json& tls_config) {
  DockerEndpoint ep;
  std::string host;
  const bool tls_given = tls_config.is_object() && !tls_config.empty();
  if (tls_given) {
    auto text = [&](const char* key) {
      const json& v = tls_config[key];
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) throw std::invalid_argument(std::string("tls_config.") + key + " must be a file path");
      return v.get<std::string>();
    };
    http::ClientTls tls{text("client_cert"), text("client_key"), text("ca_cert"), true};
    const json verify = tls_config.value("verify", json(true));
    if (!verify.is_boolean()) throw std::invalid_argument("tls_config.verify must be true or false");
    tls.verify = verify.get<bool>();
    ep.tls = tls;
    host = docker_host.value_or("tcp://localhost:2376");
  } else if (docker_host) {
    host = *docker_host;
  } else if (const char* env = std::getenv("DOCKER_HOST"); env && *env) {
    host = env;
    const char* verify = std::getenv("DOCKER_TLS_VERIFY");
    if (verify && *verify && std::string(verify) != "0") {
      const char* dir = std::getenv("DOCKER_CERT_PATH");
      const std::string base = dir && *dir ? dir : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.docker";
      ep.tls = http::ClientTls{base + "/cert.pem", base + "/key.pem", base + "/ca.pem", true};
    }
  } else {
    host = "unix:///var/run/docker.sock";
  }
  ep.shown = host;
  if (host.starts_with("unix://")) {
    ep.unix_socket = host.substr(7);
    if (ep.unix_socket.empty() || ep.unix_socket[0] != '/') throw std::invalid_argument("Invalid Docker host: " + host);
    ep.base_url = "http://localhost";
    if (ep.tls) throw std::invalid_argument("TLS is not used over a Unix socket: " + host);
    return ep;
  }
  std::string rest = host;
  for (const char* scheme : {"tcp://", "http://", "https://"})
    if (host.starts_with(scheme)) rest = host.substr(std::string(scheme).size());
  if (rest == host && host.find("://") != std::string::npos) throw std::invalid_argument("Invalid Docker host: " + host);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const bool secure = ep.tls.has_value() || host.starts_with("https://");
  const std::string default_port = secure ? "2376" : "2375";
  if (rest.find(':') == std::string::npos) rest += ":" + default_port;
  ep.base_url = (secure ? "https://" : "http://") + rest;
  const auto url = Url::parse(ep.base_url + "/");
  if (!url || url->target != "/") throw std::invalid_argument("Invalid Docker host: " + host);
  return ep;
}

http::Request DockerApi::request(const std::string& method, const std::string& path, std::chrono::seconds timeout,
                                 bool versioned) const {
  http::Request req;
  req.method = method;
  req.url = endpoint_.base_url + (versioned ? "/v" + version_ : "") + path;
  req.unix_socket = endpoint_.unix_socket;
  req.client_tls = endpoint_.tls;
  req.timeout = timeout;
  req.max_body = 256u << 20;
  if (method == "POST") req.headers.push_back({"Content-Type", "application/json"});
  return req;
}

http::Response DockerApi::call(const std::string& method, const std::string& path, std::chrono::seconds timeout,
                               bool versioned) {
  try {
    return http::request(request(method, path, timeout, versioned));
  } catch (const http::Error& e) {
    throw DockerConnectionError("Cannot connect to the Docker daemon at " + endpoint_.shown + ": " + e.what());
  }
}

awaitable<json> DockerApi::async_get(std::string path, std::chrono::seconds timeout) {
  http::Request req = request("GET", path, timeout, true);
  http::Response res;
  std::string failure;
  try {
    auto asking = http::async_request(std::move(req));
    res = co_await std::move(asking);
  } catch (const http::Error& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw DockerConnectionError("Cannot connect to the Docker daemon at " + endpoint_.shown + ": " + failure);
  co_return answer_of(res);
}

json DockerApi::answer_of(const http::Response& res) const {
  checked(res);
  return res.body.empty() ? json(nullptr) : wire::parse_outside(res.body);
}

void DockerApi::ping() {
  const auto res = call("GET", "/_ping", std::chrono::seconds(30), false);
  if (res.status != 200) throw DockerConnectionError("Docker daemon at " + endpoint_.shown + " answered the ping with " + std::to_string(res.status));
  const std::string offered = res.header("API-Version");
  const int minor = minor_of(offered);
  if (minor < 0) return;  // no version named: keep the default
  if (minor < MIN_MINOR) throw DockerConnectionError("Docker daemon API version " + offered + " is too old");
  version_ = "1." + std::to_string(std::min(minor, MAX_MINOR));
  logger().debug("Docker API version {} (daemon offers {})", version_, offered);
}

std::string DockerApi::get_text(const std::string& path, std::chrono::seconds timeout) {
  return checked(call("GET", path, timeout)).body;
}

json DockerApi::get(const std::string& path, std::chrono::seconds timeout) { return answer_of(call("GET", path, timeout)); }

json DockerApi::get_list(const std::string& path, std::chrono::seconds timeout) {
  json answer = get(path, timeout);
  if (!answer.is_array()) throw DockerApiError("the daemon's answer to " + path.substr(0, path.find('?')) + " is not a list");
  return answer;
}

json DockerApi::post(const std::string& path, std::chrono::seconds timeout) {
  const auto res = call("POST", path, timeout);
  checked(res);
  if (res.body.empty()) return nullptr;
  try {
    return wire::parse_outside(res.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

json DockerApi::del(const std::string& path, std::chrono::seconds timeout) {
  checked(call("DELETE", path, timeout));
  return nullptr;
}

std::string demultiplex_docker_stream(const std::string& raw) {
  std::string out;
  std::size_t at = 0;
  while (at + 8 <= raw.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(raw.data() + at);
    if (h[0] > 2 || h[1] || h[2] || h[3]) return out + raw.substr(at);  // not a frame: the rest as it is
    const std::size_t size = std::size_t{h[4]} << 24 | std::size_t{h[5]} << 16 | std::size_t{h[6]} << 8 | h[7];
    at += 8;
    out.append(raw, at, std::min(size, raw.size() - at));
    at += size;
  }
  if (at < raw.size()) out.append(raw, at);
  return out;
}

}  // namespace tamber::services

#pragma once
// A small client of the Docker Engine API: over the daemon's Unix socket, plain TCP, or TCP
// with mutual TLS; the API version agreed with the daemon by a ping. Calls block: they are
// made from worker threads.
#include <optional>
#include <stdexcept>
#include <string>

#include "support/http_client.hpp"
#include "support/wire_json.hpp"

namespace tamber::services {

// Where the daemon is and how to reach it.
struct DockerEndpoint {
  std::string unix_socket;  // set for unix:// endpoints
  std::string base_url;     // http(s)://host:port (for a Unix socket, only the Host header)
  std::optional<http::ClientTls> tls;
  std::string shown;        // the endpoint as the user wrote it, for messages
};

// The container, image or volume named does not exist (HTTP 404).
struct DockerNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The daemon answered with an error status; the text holds its message.
struct DockerApiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The daemon could not be reached.
struct DockerConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The endpoint for the request's docker_host and tls_config (an object with client_cert,
// client_key, ca_cert and verify, or null). Without docker_host: DOCKER_HOST,
// DOCKER_TLS_VERIFY and DOCKER_CERT_PATH of the environment, else the local socket.
// Throws std::invalid_argument for an address it cannot use.
DockerEndpoint docker_endpoint(const std::optional<std::string>& docker_host, const json& tls_config);

// Container ids and names as the daemon makes them; anything else never reaches a URL.
bool valid_container_ref(const std::string& ref);

class DockerApi {
 public:
  explicit DockerApi(DockerEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Checks that the daemon answers and agrees the API version to use.
  void ping();
  const std::string& api_version() const { return version_; }
  const DockerEndpoint& endpoint() const { return endpoint_; }

  // Versioned calls; path starts with "/". A JSON answer is parsed, an empty one is null.
  json get(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(60));
  // A list endpoint's answer; anything but a JSON array is the daemon's error (an object of a
  // hundred thousand members must not be walked as a hundred thousand containers).
  json get_list(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(60));
  std::string get_text(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(60));
  json post(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(60));
  json del(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(60));
  // get() without a thread of its own: many can wait on one event loop at once.
  awaitable<json> async_get(std::string path, std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  http::Request request(const std::string& method, const std::string& path, std::chrono::seconds timeout, bool versioned) const;
  http::Response call(const std::string& method, const std::string& path, std::chrono::seconds timeout,
                      bool versioned = true);
  json answer_of(const http::Response& res) const;
  DockerEndpoint endpoint_;
  std::string version_ = "1.41";
};

// The log stream of a container without a terminal: frames of an 8-byte header (stream,
// 0, 0, 0, big-endian length) and the payload; the payloads joined.
std::string demultiplex_docker_stream(const std::string& raw);

}  // namespace tamber::services

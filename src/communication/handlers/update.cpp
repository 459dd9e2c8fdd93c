#include "communication/handlers/update.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "platforms/abstract_platform.hpp"
#include "platforms/host.hpp"
#include "support/async.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace tamber::communication::handlers {
namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.update"); }

constexpr std::size_t PIECE = 8192;

std::string text_field(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return wire::dumps(*it);
}

bool empty_value(const json& value) {
  return value.is_null() || (value.is_object() && value.empty()) || (value.is_string() && value.get<std::string>().empty()) ||
         (value.is_array() && value.empty()) || (value.is_boolean() && !value.get<bool>());
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }
};

// Limits of a download: a package larger than this is not an agent; a server that sends nothing
// for this long is gone.
constexpr std::size_t MAX_PACKAGE_BYTES = 512u << 20;
constexpr auto IDLE_LIMIT = std::chrono::seconds(60);
constexpr int MAX_REDIRECTS = 10;

struct Redirected {};

// Streams the package into a new file of the private update directory, hashing it on the way,
// following up to MAX_REDIRECTS redirects. Answers the verified file's path. Throws on any
// failure, the file then removed: a package that does not match is never left where an
// installer could be pointed at it.
std::string download_and_verify(const std::string& url, const std::string& hash, const std::string& dir, const std::string& kind) {
  // A new file for each update, created where nobody else can write and never opened twice: an
  // installer still reading an earlier package is never disturbed, and no name can be taken first.
  platforms::PrivateFile staged = platforms::create_private_file(dir, "tamberline_setup-", "." + kind);
  const std::string path = staged.path;
  struct Closer {
    platforms::PrivateFile& staged;
    bool keep = false;
    ~Closer() { platforms::close_private_file(staged, keep); }
  } closer{staged};

  Sha256 digest;
  std::size_t total = 0;
  std::string pending;  // written in pieces of PIECE bytes whatever the network hands over
  auto flush_piece = [&](std::string_view piece) {
    platforms::write_to(staged, piece.data(), piece.size());
    digest.update(piece);
  };

  std::string current = url;
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.url = current;
    req.timeout = std::chrono::milliseconds(0);  // a large package on a slow link takes long...
    req.idle_timeout = IDLE_LIMIT;               // ...but a link that carries nothing fails
    std::string location;
    req.on_head = [&](const http::Response& head) {
      const int status = head.status;
      if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        location = head.header("Location");
        throw Redirected{};
      }
      if (status < 200 || status >= 300)
        throw std::runtime_error("Download of the update failed with HTTP " + std::to_string(status) + " " + head.reason);
    };
    req.on_body = [&](std::string_view data) {
      total += data.size();
      if (total > MAX_PACKAGE_BYTES)
        throw std::runtime_error("The update is larger than the limit of " + std::to_string(MAX_PACKAGE_BYTES) + " bytes");
      pending.append(data);
      std::size_t at = 0;
      while (pending.size() - at >= PIECE) {
        flush_piece(std::string_view(pending).substr(at, PIECE));
        at += PIECE;
      }
      pending.erase(0, at);
    };
    try {
      http::request(req);
      break;
    } catch (const Redirected&) {
    }
    if (hop >= MAX_REDIRECTS) throw std::runtime_error("Download of the update failed: too many redirects");
    const auto from = Url::parse(current);
    const std::string next = location.empty() || !from ? "" : from->resolve(location);
    const auto to = Url::parse(next);
    if (!to || (to->scheme != "http" && to->scheme != "https"))
      throw std::runtime_error("Download of the update failed: a redirect to a non-web address");
    current = next;
  }
  if (!pending.empty()) flush_piece(pending);
  platforms::flush_to_disk(staged);

  const std::string got = digest.hex();
  if (got != lower(hash)) {
    logger().error("Update hash mismatch: expected {}, got {}.", hash, got);
    throw std::runtime_error("Aborting update command as there's an unsupported file hash.");
  }
  std::cout << "Update file downloaded and hash verified." << std::endl;
  closer.keep = true;
  return path;
}

// The whole update: every outcome ends in a log line, none in an exception.
void perform_update(platforms::AbstractPlatform* platform, const json& message) {
  logger().debug("Received update command");
  const json info = message.is_object() && message.contains("info") ? message["info"] : json();
  if (empty_value(info)) {
    logger().error("No update info received: {}", wire::dumps(message));
    return;
  }
  const std::string version = text_field(info, "version");
  const std::string url = text_field(info, "url");
  const std::string hash = text_field(info, "hash");
  if (version.empty() || url.empty() || hash.empty()) {
    logger().error("Update command is missing required fields '{}'...", wire::dumps(message));
    return;
  }
  const auto pkg = platform ? platform->get_supported_package_type() : std::nullopt;
  if (!pkg) {
    logger().error("Aborting update command as there's no supported package type.");
    return;
  }
  try {
    const std::string path = download_and_verify(url, hash, platforms::update_directory(), *pkg);
    platform->install_update(path);
    logger().debug("Agent update installed successfully.");
  } catch (const std::exception& e) {
    logger().error("Update command failed.\n{}", e.what());
  }
}

// The download has no time limit; it runs on the long-work pool so the connection keeps answering
// pings and other messages meanwhile. Not a coroutine: the message moves straight into the
// worker's function object (GCC 12: by-value parameters, see support/async.hpp).
awaitable<void> handle_update(json message, HandlerContext context) {
  return run_long([message = std::move(message), platform = context.platform] { perform_update(platform, message); });
}

}  // namespace

void run_manual_update(platforms::AbstractPlatform* platform, const std::string& url, const std::string& hash) {
  json info = json::object();
  info["version"] = "manual-update";
  info["url"] = url;
  info["hash"] = hash;
  json message = json::object();
  message["type"] = "update";
  message["info"] = std::move(info);
  perform_update(platform, message);
}

void register_update_handlers(HandlerRegistry& r) {
  r.command_handler("update", "communication.handlers.update.handle_update", handle_update);
}

}  // namespace tamber::communication::handlers

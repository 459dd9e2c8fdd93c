#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tamber {

struct Url {
  std::string scheme;  // lower case: http, https, ws, wss
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" at least

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // host[:port] as the Host header wants it (port left out when it is the default).
  std::string host_header() const;
  // A reference (a Location header) resolved against this URL.
  std::string resolve(const std::string& reference) const;

  // nullopt for anything that is not scheme://authority[/path][?query] with a known scheme.
  static std::optional<Url> parse(std::string_view text);
};

// A value for a path segment or a query: everything but the unreserved characters (and those
// in `also_keep`) escaped.
std::string url_escape(std::string_view value, std::string_view also_keep = {});

}  // namespace tamber

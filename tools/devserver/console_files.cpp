#include "console_files.hpp"

#include <array>
#include <utility>

namespace tamber::devserver::console {

std::optional<std::string> file_for(const std::string& root, std::string_view path) {
  if (path.empty()) return root + "/index.html";
  // Each segment is plain: letters, digits and "-_.@" (npm scopes), not starting with a dot.
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    for (const char c : segment) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                         c == '.' || c == '@';
      if (!plain) return std::nullopt;
    }
    start = end + 1;
  }
  return root + "/" + std::string(path);
}

std::string content_type(std::string_view file) {
  static const std::array<std::pair<std::string_view, std::string_view>, 8> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".map", "application/json"},
  }};
  for (const auto& [ending, type] : types)
    if (file.ends_with(ending)) return std::string(type);
  return "application/octet-stream";
}

std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> form_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('&', start), text.size());
    const auto pair = text.substr(start, end - start);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> tray_page(std::string_view path, std::string_view query) {
  const std::string_view title = path == "/agent-chat" ? "Support chat" : path == "/app" ? "Dashboard" : path == "/clientportal" ? "Client portal" : "";
  if (title.empty()) return std::nullopt;
  std::string rows;
  std::size_t start = 0;
  while (start < query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const auto pair = query.substr(start, end - start);
    const auto eq = pair.find('=');
    const auto key = form_decode(pair.substr(0, eq));
    const auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) rows += "<tr><th>" + html_text(*key) + "</th><td>" + html_text(*value) + "</td></tr>\n";
    start = end + 1;
  }
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head>\n<body><h1>" + std::string(title) + "</h1>\n<p>The development server's stand-in for the management server's " +
         std::string(title) + " page" + (rows.empty() ? "." : ", opened with:") + "</p>\n" +
         (rows.empty() ? "" : "<table>\n" + rows + "</table>\n") + "</body></html>\n";
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    auto pair = header.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace tamber::devserver::console

#pragma once
// The browser console's side of the development server that needs no server state: which file
// a console address names, what type it is served as, and the few pieces of HTTP text the
// console's login reads (cookies, query strings, form bodies).
#include <optional>
#include <string>
#include <string_view>

namespace tamber::devserver::console {

// The file under root that the address path (after "/console/") names, or nothing when the path
// could leave root or names a hidden entry. "" names index.html.
std::optional<std::string> file_for(const std::string& root, std::string_view path);
// The Content-Type a console file is served with.
std::string content_type(std::string_view file);
// %XX and '+' decoded; nothing when an escape is malformed.
std::optional<std::string> form_decode(std::string_view text);
// The value of key in an "a=1&b=2" text (query or form body), decoded; nothing when absent.
std::optional<std::string> form_value(std::string_view text, std::string_view key);
// The pages the agent's tray opens (/agent-chat, /app, /clientportal), which a real server
// serves: here a plain page naming itself and showing its query's keys and values as text.
// Nothing for any other path.
std::optional<std::string> tray_page(std::string_view path, std::string_view query);
// The value of the cookie named name in a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

}  // namespace tamber::devserver::console

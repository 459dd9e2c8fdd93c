#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "communication/command_key.hpp"
#include "communication/handlers/control.hpp"
#include "services/user_session_service.hpp"
#include "support/digest64.hpp"
#include "support/wire_json.hpp"

using tamber::json;

namespace handlers = tamber::communication::handlers;

TEST(CommandKey, CallsCollapseOnlyWhenFunctionAndArgumentsMatch) {
  json a = {{"type", "call"}, {"function", "list_directory"}, {"args", {"/tmp"}}, {"call_id", "1"}};
  json b = a;
  b["call_id"] = "2";
  json c = a;
  c["args"] = {"/var"};
  EXPECT_EQ(tamber::communication::command_key("call", a), tamber::communication::command_key("call", b));
  EXPECT_NE(tamber::communication::command_key("call", a), tamber::communication::command_key("call", c));
  EXPECT_TRUE(tamber::communication::command_key("call", a).starts_with("call:"));
  EXPECT_EQ(tamber::communication::command_key("call", a).size(), std::string("call:").size() + 16);
  // Member order does not matter; one byte at the end of a megabyte argument does.
  json d = {{"call_id", "3"}, {"kwargs", {{"y", 2}, {"x", 1}}}, {"function", "f"}, {"type", "call"}};
  json e = {{"type", "call"}, {"function", "f"}, {"kwargs", {{"x", 1}, {"y", 2}}}};
  EXPECT_EQ(tamber::communication::command_key("call", d), tamber::communication::command_key("call", e));
  json big = {{"function", "upload_chunk"}, {"args", {"s", std::string(1 << 20, 'A'), 0}}};
  json big2 = big;
  big2["args"][1].get_ref<std::string&>().back() = 'B';
  EXPECT_NE(tamber::communication::command_key("call", big), tamber::communication::command_key("call", big2));
}

TEST(CommandKey, DigestIsKeyedXxh3OfTheCanonicalText) {
  // Whichever way the processor hashes, in whatever pieces: the one-shot XXH3 of the whole text
  // built by the ordinary writer, keyed with this process's secret.
  const std::string_view secret = tamber::Digest64::secret();
  const auto keyed = [&](const std::string& t) { return XXH3_64bits_withSecret(t.data(), t.size(), secret.data(), secret.size()); };
  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + (i * 7919 % 26));
  for (std::size_t piece : {1ul, 63ul, 240ul, 4096ul, 100000ul, std::size_t{1} << 20}) {
    tamber::Digest64 digest;
    for (std::size_t at = 0; at < text.size(); at += piece) digest.update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(digest.digest(), keyed(text)) << piece;
    EXPECT_NE(digest.digest(), XXH3_64bits(text.data(), text.size())) << "the digest is not keyed";
  }
  json call = {{"type", "call"}, {"function", "upload_chunk"}, {"args", {"s", text, 3}}, {"call_id", "x"}};
  const std::string canonical = tamber::wire::canonical(json{{"args", call["args"]}, {"function", "upload_chunk"}});
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(keyed(canonical)));
  EXPECT_EQ(tamber::communication::command_key("call", call), std::string("call:") + hex);
}

TEST(CommandKey, NeverDeduplicated) {
  json keystroke = {{"type", "call"}, {"function", "send_terminal_input"}, {"args", {"t1", "a"}}};
  EXPECT_EQ(tamber::communication::command_key("call", keystroke), "");
  for (auto type : {"execute_resource_command", "get_resource_commands", "webrtc_ice_candidate"})
    EXPECT_EQ(tamber::communication::command_key(type, json{{"type", type}}), "") << type;
}

TEST(CommandKey, DifferentRequestsWithoutCallFieldsBothRun) {
  json a = {{"type", "net_http_req"}, {"url", "http://a"}, {"request_id", "1"}};
  json b = {{"type", "net_http_req"}, {"url", "http://b"}, {"request_id", "1"}};
  EXPECT_NE(tamber::communication::command_key("net_http_req", a), tamber::communication::command_key("net_http_req", b));
  EXPECT_EQ(tamber::communication::command_key("net_http_req", a), tamber::communication::command_key("net_http_req", json(a)));
}

TEST(CommandKey, OtherMessagesWithArgumentsDifferByEveryField) {
  // The same args, another command: another request (it was dropped, keyed on args alone).
  json a = {{"type", "execute_command"}, {"command", "list_processes"}, {"args", json::object()}};
  json b = {{"type", "execute_command"}, {"command", "kill_process"}, {"args", json::object()}};
  EXPECT_NE(tamber::communication::command_key("execute_command", a), tamber::communication::command_key("execute_command", b));
  EXPECT_EQ(tamber::communication::command_key("execute_command", a), tamber::communication::command_key("execute_command", json(a)));
}

TEST(CommandKey, UpdateStaysOneAtATime) {
  json a = {{"type", "update"}, {"info", {{"version", "1"}}}};
  json b = {{"type", "update"}, {"info", {{"version", "2"}}}};
  EXPECT_EQ(tamber::communication::command_key("update", a), tamber::communication::command_key("update", b));
}

TEST(Settings, OffValuesAndEquality) {
  using tamber::services::setting_is_off;
  EXPECT_TRUE(setting_is_off(0));
  EXPECT_TRUE(setting_is_off(0.0));
  EXPECT_TRUE(setting_is_off("0"));
  EXPECT_TRUE(setting_is_off(false));
  EXPECT_FALSE(setting_is_off(1));
  EXPECT_FALSE(setting_is_off("false"));
  EXPECT_FALSE(setting_is_off(nullptr));
  EXPECT_TRUE(tamber::services::system_tray_enabled(json::object()));
  EXPECT_TRUE(handlers::settings_value_equal(1, true));
  EXPECT_TRUE(handlers::settings_value_equal(0, false));
  EXPECT_FALSE(handlers::settings_value_equal(1, "1"));
  EXPECT_TRUE(handlers::settings_value_equal("x", "x"));
}

TEST(Unregister, AddressReplacesTheTokenPath) {
  EXPECT_EQ(handlers::unregister_url("https://h:8443/api/agenttoken"), "https://h:8443/api/agentunregister");
  EXPECT_EQ(handlers::unregister_url("https://h/other"), "https://h/other");
}

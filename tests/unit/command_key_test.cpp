#include <gtest/gtest.h>

#include <tuple>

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

TEST(CommandKey, DigestInPiecesIsTheKeyedXxh3OfTheWholeText) {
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
}

TEST(CommandKey, EqualMessagesShareAKeyAndAnyDifferingFieldSeparatesThem) {
  using tamber::communication::command_key;
  // Messages other than call: every field counts (an execute_command for another command with
  // the same args is another request; so is a relay to another URL or an answer for another
  // session); the order of the members does not.
  const json others[] = {
      {{"type", "execute_command"}, {"command", "list_processes"}, {"args", json::object()}},
      {{"type", "net_http_req"}, {"url", "http://a/"}, {"method", "GET"}, {"call_id", "1"}},
      {{"type", "webrtc_answer"}, {"session_id", "s1"}, {"sdp", "v=0"}},
      {{"type", "docker_discover"}, {"docker_host", "unix:///run/docker.sock"}, {"request_id", "r"}},
  };
  for (const json& m : others) {
    const std::string type = m["type"];
    json reordered = json::object();
    for (auto it = m.rbegin(); it != m.rend(); ++it) reordered[it.key()] = it.value();
    EXPECT_EQ(command_key(type, m), command_key(type, reordered)) << m;
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it.key() == "type") continue;
      json changed = m;
      changed[it.key()] = "other";
      EXPECT_NE(command_key(type, m), command_key(type, changed)) << it.key() << " of " << m;
    }
    json extra = m;
    extra["more"] = 1;
    EXPECT_NE(command_key(type, m), command_key(type, extra)) << m;
  }
  // A call is the same call when function and arguments are, whatever its call_id.
  const json call = {{"type", "call"}, {"function", "f"}, {"args", {1}}, {"kwargs", {{"k", 2}}}, {"call_id", "a"}};
  json other_id = call;
  other_id["call_id"] = "b";
  EXPECT_EQ(command_key("call", call), command_key("call", other_id));
  for (const char* field : {"function", "args", "kwargs"}) {
    json changed = call;
    changed[field] = "other";
    EXPECT_NE(command_key("call", call), command_key("call", changed)) << field;
  }
}

TEST(CommandKey, NeverDeduplicated) {
  json keystroke = {{"type", "call"}, {"function", "send_terminal_input"}, {"args", {"t1", "a"}}};
  EXPECT_EQ(tamber::communication::command_key("call", keystroke), "");
  for (auto type : {"execute_resource_command", "get_resource_commands", "webrtc_ice_candidate"})
    EXPECT_EQ(tamber::communication::command_key(type, json{{"type", type}}), "") << type;
}
TEST(CommandKey, UpdateStaysOneAtATime) {
  json a = {{"type", "update"}, {"info", {{"version", "1"}}}};
  json b = {{"type", "update"}, {"info", {{"version", "2"}}}};
  EXPECT_EQ(tamber::communication::command_key("update", a), tamber::communication::command_key("update", b));
}

TEST(Settings, OffValuesAndEquality) {
  using tamber::services::setting_is_off;
  const std::pair<json, bool> off[] = {{0, true},  {0.0, true},      {"0", true},      {false, true},
                                       {1, false}, {"false", false}, {nullptr, false}, {"", false}};
  for (const auto& [value, is_off] : off) EXPECT_EQ(setting_is_off(value), is_off) << value;
  EXPECT_TRUE(tamber::services::system_tray_enabled(json::object()));
  const std::tuple<json, json, bool> equal[] = {{1, true, true}, {0, false, true}, {1, "1", false}, {"x", "x", true}};
  for (const auto& [a, b, same] : equal) EXPECT_EQ(handlers::settings_value_equal(a, b), same) << a << " " << b;
}

TEST(Unregister, AddressReplacesTheTokenPath) {
  EXPECT_EQ(handlers::unregister_url("https://h:8443/api/agenttoken"), "https://h:8443/api/agentunregister");
  EXPECT_EQ(handlers::unregister_url("https://h/other"), "https://h/other");
}

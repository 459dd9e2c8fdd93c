// The user agent's remote-control pieces that need no peer: ICE candidate attributes and the
// video presets.
#include <gtest/gtest.h>

#include "platforms/webrtc_peer.hpp"
#include "user_agent/input_events.hpp"
#include "user_agent/webrtc_service.hpp"

using namespace tamber;
using user_agent::parse_ice_candidate_string;

TEST(IceCandidate, TheAttributesPartsAndItsRefusals) {
  EXPECT_EQ(parse_ice_candidate_string("candidate:1 1 UDP 2122252543 192.0.2.7 54321 typ host").to_json(),
            json::parse(R"({"component":1,"foundation":"1","ip":"192.0.2.7","port":54321,"priority":2122252543,
                            "protocol":"udp","type":"host","relatedAddress":null,"relatedPort":null})"));
  const auto relayed = parse_ice_candidate_string(
      "candidate:842163049 1 udp 1677729535 203.0.113.9 61000 typ srflx raddr 10.0.0.2 rport 50000 generation 0 ufrag x network-cost 999");
  EXPECT_EQ(relayed.type, "srflx");
  EXPECT_EQ(relayed.related_address, "10.0.0.2");
  EXPECT_EQ(relayed.related_port, 50000);
  EXPECT_EQ(parse_ice_candidate_string("candidate:1 1 tcp 5 ::1 9 typ host tcptype active rport x").related_port, std::nullopt)
      << "a bad related port leaves it empty";

  const std::pair<const char*, const char*> refused[] = {
      {"1 1 udp 1 10.0.0.1 9 typ host", "Invalid candidate string: 1 1 udp 1 10.0.0.1 9 typ host"},
      {"candidate:1 1 udp 1 10.0.0.1", "Insufficient candidate parts: candidate:1 1 udp 1 10.0.0.1"},
      {"candidate:1 1 udp 1 10.0.0.1 9", "Missing 'typ' in candidate: candidate:1 1 udp 1 10.0.0.1 9"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ", "Missing type after 'typ': candidate:1 1 udp 1 10.0.0.1 9 typ"},
      {"candidate:1 one udp 1 10.0.0.1 9 typ host", "Invalid component 'one'"},
      {"candidate:1 1 udp 1 10.0.0.1 port typ host", "Invalid port 'port'"},
  };
  for (const auto& [text, error] : refused) {
    try {
      parse_ice_candidate_string(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
    }
  }
}

TEST(VideoPreset, RatesScalesAndTheVideosEvenSize) {
  EXPECT_EQ(user_agent::video_preset("high").fps, 24);
  EXPECT_EQ(user_agent::video_preset("high").scale, 1.0);
  EXPECT_EQ(user_agent::video_preset(nullptr).fps, 15) << "absent is medium";
  EXPECT_EQ(user_agent::video_preset("medium").scale, 0.8);
  for (const json& other : {json("low"), json("ultra"), json(3)}) {
    EXPECT_EQ(user_agent::video_preset(other).fps, 10) << other;
    EXPECT_EQ(user_agent::video_preset(other).scale, 0.6) << other;
  }
  EXPECT_EQ(platforms::webrtc::scaled_size(1920, 1080, 0.8), std::make_pair(1536, 864));
  EXPECT_EQ(platforms::webrtc::scaled_size(1366, 768, 0.6), std::make_pair(818, 460)) << "819.6 rounds down to even";
  EXPECT_EQ(platforms::webrtc::scaled_size(1, 1, 0.6), std::make_pair(2, 2));
}

// An operator's input events are read once into types; numbers a peer sends are held to what a
// screen can use (a scroll of 1e300 steps would overflow an int on its way to the display).
TEST(InputEvents, ReadOnceIntoTypesWithNumbersHeldInRange) {
  namespace ev = tamber::user_agent::input_events;
  using tamber::json;
  const auto read = [](const char* text) { return ev::read(*tamber::wire::parse(text)); };
  const auto click = std::get<ev::Pointer>(read(R"({"type": "mouse", "action": "click", "x": 10.5, "y": 20, "button": "right", "pressed": false})"));
  EXPECT_EQ(click.action, ev::Pointer::Action::click);
  EXPECT_EQ(click.x, 10.5);
  EXPECT_EQ(click.button, "right");
  EXPECT_FALSE(click.pressed);
  const auto wild = std::get<ev::Pointer>(read(R"({"type": "mouse", "action": "scroll", "x": -1e300, "y": "7", "scroll_x": 1e300, "scroll_y": -1e300})"));
  EXPECT_EQ(wild.x, -ev::MAX_COORDINATE);
  EXPECT_EQ(wild.y, 0.0);
  EXPECT_EQ(wild.scroll_x, ev::MAX_SCROLL);
  EXPECT_EQ(wild.scroll_y, -ev::MAX_SCROLL);
  EXPECT_TRUE(std::holds_alternative<ev::Nothing>(read(R"({"type": "mouse", "action": "teleport"})")));
  EXPECT_TRUE(std::get<ev::Key>(read(R"({"type": "keyboard", "action": "press", "key": "a"})")).press);
  EXPECT_FALSE(std::get<ev::Key>(read(R"({"type": "keyboard", "action": "release", "key": "a"})")).press);
  EXPECT_FALSE(std::get<ev::TypeText>(read(R"({"type": "keyboard", "action": "type", "text": "hi"})")).paste);
  EXPECT_TRUE(std::get<ev::TypeText>(read(R"({"type": "clipboard", "action": "paste_as_keys", "text": "hi"})")).paste);
  EXPECT_EQ(std::get<ev::Shortcut>(read(R"({"type": "keyboard", "action": "shortcut", "shortcut": "ctrl+c"})")).text, "ctrl+c");
  EXPECT_EQ(std::get<ev::SetClipboard>(read(R"({"type": "clipboard", "action": "set", "text": "x"})")).text, "x");
  EXPECT_TRUE(std::holds_alternative<ev::Nothing>(read(R"({"type": "clipboard", "action": "set", "text": ""})")));
  EXPECT_EQ(std::get<ev::Unknown>(read(R"({"type": "keyboard", "action": "dance"})")).name, "dance");
  EXPECT_EQ(std::get<ev::Unknown>(read(R"({"type": "joystick"})")).name, "joystick");
  EXPECT_EQ(std::get<ev::Unknown>(read(R"([1])")).name, "array");
}

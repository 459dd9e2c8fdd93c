#pragma once
// Remote control in a user agent: one WebRTC peer session per operator, each streaming one
// monitor of this session's screen and replaying the operator's input and clipboard. Session
// operations run on the user agent's loop; what blocks (ICE gathering, closing, clipboard
// reads) runs on the worker pools, and each session captures on a thread of its own.
#include <map>
#include <memory>
#include <string>

#include "support/async.hpp"
#include "support/wire_json.hpp"

namespace tamber::user_agent {

// The parts of an ICE candidate attribute ("candidate:foundation component transport priority
// address port typ type [raddr a] [rport p] ..."). Throws std::invalid_argument.
struct ParsedCandidate {
  int component = 0;
  std::string foundation;
  std::string ip;
  int port = 0;
  long long priority = 0;
  std::string protocol;
  std::string type;
  std::optional<std::string> related_address;
  std::optional<int> related_port;
  json to_json() const;
};
ParsedCandidate parse_ice_candidate_string(const std::string& text);

// "high": 24 frames a second at full size; "medium" (also when absent): 15 at 0.8; anything
// else: 10 at 0.6.
struct VideoPreset {
  int fps;
  double scale;
  int bitrate_kbps;
};
VideoPreset video_preset(const json& quality);

class WebRTCSession;

class WebRTCService {
 public:
  explicit WebRTCService(asio::any_io_executor loop);
  ~WebRTCService();

  // The offer {"type", "sdp"}; a session of the same id is stopped first. Throws.
  awaitable<json> start_session(std::string session_id, json config);
  // Throws "Session {id} not found" and the answer's own refusals.
  awaitable<void> set_remote_answer(std::string session_id, json answer);
  void add_ice_candidate(const std::string& session_id, const json& candidate);
  void switch_monitor(const std::string& session_id, const json& monitor);
  awaitable<void> stop_session(std::string session_id);
  awaitable<void> stop_all_sessions();
  void cleanup_failed_sessions();

 private:
  friend class WebRTCSession;
  void session_failed(const std::string& session_id, const WebRTCSession* which);

  asio::any_io_executor loop_;
  std::map<std::string, std::shared_ptr<WebRTCSession>> sessions_;
};

}  // namespace tamber::user_agent

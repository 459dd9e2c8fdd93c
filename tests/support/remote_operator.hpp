#pragma once
// The operator's side of remote control for tests and benchmarks: a page script for a Browser
// that answers offers and watches the video, and the signalling through the development server.
#include <functional>
#include <memory>
#include <string>

#include "support/browser.hpp"
#include "support/harness.hpp"

namespace tamber::testing {

// Defines operator() in the page (one peer connection, its video, channels and received
// messages, rc.answer/firstFrame/sample/open/send/until) and makes window.rc one.
const char* operator_page();

// A server message for the WebRTC session `session` of the test's user session.
json webrtc(const char* type, const std::string& session, json fields = json::object());

// An operator's side: evaluates an expression where its `rc` lives (a page, or the operator
// that is not a browser) and answers its value.
using Evaluate = std::function<json(const std::string& expression)>;

// The operator that is not a browser: an independent WebRTC implementation (werift, in Node)
// with ffmpeg decoding its video, behind the same `rc` (tests/remote_control/werift_operator.mjs).
class NodeOperator {
 public:
  // Throws when node or the operator does not come up.
  NodeOperator();
  ~NodeOperator();
  json evaluate(const std::string& expression);
  std::string log() const;
  static bool available();

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// Starts WebRTC session `session` and connects the page's operator `name` to it: the offer
// comes back complete, the operator's candidates are sent before its answer (the user agent
// must queue them), then the answer. Returns what the operator sent (null when it failed).
json connect_operator(RegisteredAgent& a, Browser& browser, const std::string& name, const std::string& session, json config);
json connect_operator(RegisteredAgent& a, const Evaluate& evaluate, const std::string& name, const std::string& session, json config);
// The two halves of it: the start (answering how many offers had come before it), and the rest.
std::size_t start_webrtc(RegisteredAgent& a, const std::string& session, json config);
json answer_offer(RegisteredAgent& a, Browser& browser, const std::string& name, const std::string& session,
                  std::size_t offers_before);
json answer_offer(RegisteredAgent& a, const Evaluate& evaluate, const std::string& name, const std::string& session,
                  std::size_t offers_before);

}  // namespace tamber::testing

#include "support/remote_operator.hpp"

#include "support/user_session.hpp"

#include <csignal>
#include <filesystem>

#include "platforms/process.hpp"
#include "support/http_client.hpp"

namespace tamber::testing {
namespace {

// The operator's page: answers an offer (its candidates trickled separately), plays the video,
// keeps the data channels it is given and what arrives on them, and samples the video's pixels.
const char* const PAGE = R"JS(
window.operator = () => {
  const rc = {messages: [], channels: {}, candidates: []};
  rc.pc = new RTCPeerConnection({iceServers: []});
  rc.gathered = new Promise(done => {
    rc.pc.onicecandidate = e => { if (e.candidate) rc.candidates.push(e.candidate.toJSON()); else done(); };
  });
  rc.pc.ondatachannel = e => {
    const ch = e.channel;
    rc.channels[ch.label] = ch;
    ch.onmessage = m => rc.messages.push(m.data);
  };
  rc.video = document.createElement('video');
  rc.video.muted = true;
  rc.video.autoplay = true;
  document.body.appendChild(rc.video);
  rc.pc.ontrack = e => { rc.video.srcObject = new MediaStream([e.track]); rc.video.play().catch(() => {}); };
  rc.answer = async offer => {
    await rc.pc.setRemoteDescription(offer);
    const answer = await rc.pc.createAnswer();
    await rc.pc.setLocalDescription(answer);
    await rc.gathered;
    return {answer: {type: 'answer', sdp: answer.sdp}, candidates: rc.candidates};
  };
  rc.until = (test, ms) => new Promise((resolve, reject) => {
    const start = performance.now();
    const check = () => {
      const value = test();
      if (value) resolve(value);
      else if (performance.now() - start > ms) reject(new Error('timed out'));
      else setTimeout(check, 20);
    };
    check();
  });
  rc.firstFrame = () => rc.until(() => rc.video.videoWidth > 0 && rc.video.currentTime > 0 &&
                                       {width: rc.video.videoWidth, height: rc.video.videoHeight}, 20000);
  rc.sample = (x, y) => {
    const c = document.createElement('canvas');
    c.width = rc.video.videoWidth;
    c.height = rc.video.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(rc.video, 0, 0);
    return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  };
  rc.open = label => {
    const ch = rc.pc.createDataChannel(label);
    rc.channels[label] = ch;
    ch.onmessage = m => rc.messages.push(m.data);
    return true;
  };
  rc.send = (label, event) => { rc.channels[label].send(typeof event === 'string' ? event : JSON.stringify(event)); return true; };
  return rc;
};
window.rc = operator();
true
)JS";

}  // namespace

const char* operator_page() { return PAGE; }

json webrtc(const char* type, const std::string& session, json fields) {
  fields["type"] = type;
  fields["session_id"] = session;
  if (!fields.contains("user_session_id")) fields["user_session_id"] = SESSION;
  return fields;
}

std::size_t start_webrtc(RegisteredAgent& a, const std::string& session, json config) {
  const auto offers_before = a.server.messages("webrtc_offer").size();
  config["user_session_id"] = SESSION;
  a.server.send(a.id, webrtc("webrtc_start", session, {{"config", config}}));
  return offers_before;
}

json answer_offer(RegisteredAgent& a, Browser& browser, const std::string& name, const std::string& session,
                  std::size_t offers_before) {
  return answer_offer(a, [&browser](const std::string& e) { return browser.evaluate(e); }, name, session, offers_before);
}

json answer_offer(RegisteredAgent& a, const Evaluate& evaluate, const std::string& name, const std::string& session,
                  std::size_t offers_before) {
  const auto offers = a.server.messages("webrtc_offer", offers_before + 1, 30);
  if (offers.size() <= offers_before) throw std::runtime_error("no offer for " + session);
  const json offer = offers.back()["message"];
  if (offer.value("session_id", "") != session) throw std::runtime_error("an offer for another session: " + offer.dump());
  const std::string sdp = offer["offer"].value("sdp", "");
  if (sdp.find("a=candidate:") == std::string::npos) throw std::runtime_error("the offer carries no candidate: " + sdp);
  // H.264 says how it is sent: a strict peer refuses it otherwise (and would assume single NAL
  // units, in which a key frame cannot be sent).
  if (sdp.find("H264/90000") != std::string::npos &&
      (sdp.find("a=fmtp:96 packetization-mode=1;profile-level-id=42e0") == std::string::npos ||
       sdp.find(";level-asymmetry-allowed=1") == std::string::npos))
    throw std::runtime_error("the H.264 offer does not declare its format: " + sdp);
  // A peer that sorts bundled packets by SSRC (none carries a MID) must find the video's.
  if (sdp.find("a=ssrc:") == std::string::npos) throw std::runtime_error("the offer names no SSRC: " + sdp);
  // A section offered at port 0 is refused unless it says it rides in the bundle (webrtcbin
  // says so; this keeps it so).
  for (auto at = sdp.find("\nm="); at != std::string::npos; at = sdp.find("\nm=", at + 1)) {
    const auto end = sdp.find("\nm=", at + 1);
    const std::string section = sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (section.find(" 0 ") == section.find(' ', 3) && section.find("a=bundle-only") == std::string::npos)
      throw std::runtime_error("a section at port 0 without bundle-only: " + sdp);
  }
  const json operator_side = evaluate(name + ".answer(" + wire::dumps(offer["offer"]) + ")");
  if (!operator_side.is_object() || operator_side["candidates"].empty())
    throw std::runtime_error("the operator gathered no candidate");
  for (const auto& candidate : operator_side["candidates"])
    a.server.send(a.id, webrtc("webrtc_ice_candidate", session, {{"candidate", candidate}}));
  a.server.send(a.id, webrtc("webrtc_answer", session, {{"answer", operator_side["answer"]}}));
  return operator_side;
}

json connect_operator(RegisteredAgent& a, Browser& browser, const std::string& name, const std::string& session, json config) {
  return connect_operator(a, [&browser](const std::string& e) { return browser.evaluate(e); }, name, session, std::move(config));
}

json connect_operator(RegisteredAgent& a, const Evaluate& evaluate, const std::string& name, const std::string& session, json config) {
  const auto before = start_webrtc(a, session, std::move(config));
  return answer_offer(a, evaluate, name, session, before);
}

bool NodeOperator::available() {
  return subprocess::which("node") && subprocess::which("ffmpeg") &&
         std::filesystem::exists(std::string(TESTS_SOURCE_DIR) + "/remote_control/node_modules/werift");
}

NodeOperator::NodeOperator() {
  const std::string port_file = dir_ / "port";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{*subprocess::which("node"), std::string(TESTS_SOURCE_DIR) + "/remote_control/werift_operator.mjs", port_file},
      std::map<std::string, std::string>{}, dir_ / "operator.log");
  if (!eventually([&] { return std::filesystem::exists(port_file) && !read_file(port_file).empty(); }, std::chrono::seconds(20)))
    throw std::runtime_error("the Node operator did not come up: " + log());
  port_ = std::stoi(read_file(port_file));
}

NodeOperator::~NodeOperator() {
  if (process_) process_->signal(SIGKILL);
}

json NodeOperator::evaluate(const std::string& expression) {
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  req.body = expression;
  req.timeout = std::chrono::seconds(60);
  const auto res = http::request(req);
  const json reply = json::parse(res.body);
  if (reply.contains("error")) throw std::runtime_error("the operator: " + reply["error"].get<std::string>());
  return reply.value("value", json());
}

std::string NodeOperator::log() const { return process_ ? process_->log() : ""; }

}  // namespace tamber::testing

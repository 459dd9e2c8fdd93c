#pragma once
// A WebRTC peer connection sending one video stream (frames pushed in as BGRx pixels) and
// carrying text data channels. The implementation lives in a module loaded at run time
// (libtamberline-webrtc.so, on the media framework), so that the agent and its package need no
// media libraries on a machine that is never controlled remotely. Only standard types cross
// that boundary.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamber::platforms::webrtc {

struct IceServer {
  std::string url;  // stun:, turn: or turns:
  std::string username;
  std::string credential;
};

struct VideoSettings {
  int width = 0, height = 0;  // of the frames pushed in
  double scale = 1.0;         // the video's size relative to the frames (rounded down, even)
  int fps = 15;
  int bitrate_kbps = 2500;
};

// The video's size for frames of width x height at a scale: rounded down to even numbers (the
// encoder's chroma needs them), at least 2.
inline std::pair<int, int> scaled_size(int width, int height, double scale) {
  auto even = [](double v) { return std::max(2, static_cast<int>(v) & ~1); };
  return {even(width * scale), even(height * scale)};
}

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  // "connecting", "open", "closing" or "closed".
  virtual std::string ready_state() const = 0;
  // False when the channel is not open or the text could not be queued.
  virtual bool send_text(const std::string& text) = 0;
};

// Called on the media framework's threads: a receiver hands work over to its own loop.
struct PeerEvents {
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::function<void(const std::string& state)> connection_state;
  // A channel opened by the remote side.
  std::function<void(std::shared_ptr<DataChannel> channel)> data_channel;
  std::function<void(const std::string& label, std::string text)> text_message;
  std::function<void(const std::string& label, std::size_t bytes)> binary_message;
  // Level 0 debug, 1 info, 2 warning, 3 error.
  std::function<void(int level, const std::string& text)> log;
};

struct PeerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Before the offer: an ordered channel of ours.
  virtual std::shared_ptr<DataChannel> create_data_channel(const std::string& label) = 0;
  // Before the offer: the outgoing video.
  virtual void add_video(const VideoSettings& settings) = 0;
  // Makes the offer, sets it as ours, and waits for ICE gathering (at most `gather_limit`);
  // returns the offer's SDP with every candidate gathered. Blocks: never on an event loop.
  virtual std::string create_offer(std::chrono::milliseconds gather_limit) = 0;
  // Throws PeerError when the answer is refused. Blocks briefly.
  virtual void set_remote_answer(const std::string& sdp) = 0;
  virtual void add_ice_candidate(unsigned mline_index, const std::string& candidate) = 0;
  // Copies the pixels (32 bits each, blue first, rows `stride` bytes apart) into the stream. A
  // frame of another size changes the stream's size. Never blocks on the network: a frame the
  // encoder has not taken yet is replaced by the newer one.
  virtual void push_frame(const std::uint8_t* pixels, int width, int height, int stride) = 0;
  virtual std::string connection_state() const = 0;
  // How long since the remote peer was last heard from (its RTCP reports, which a browser sends
  // every second or so, or the connection coming up): nullopt before either. A peer that leaves
  // without a word is only noticed this way.
  virtual std::optional<std::chrono::milliseconds> silent_for() const = 0;
  // Ends the connection; no event is delivered after it returns. Blocks briefly.
  virtual void close() = 0;
};

class PeerFactory {
 public:
  virtual ~PeerFactory() = default;
  virtual std::unique_ptr<PeerConnection> create(const std::vector<IceServer>& servers, PeerEvents events) = 0;
  // The codec the video is encoded with ("H264" or "VP8").
  virtual std::string codec() const = 0;
};

// The module's factory, loaded once; throws PeerError naming what is missing.
PeerFactory& peer_factory();

}  // namespace tamber::platforms::webrtc

// The one symbol the module exports.
extern "C" tamber::platforms::webrtc::PeerFactory* tamberline_webrtc_factory();

// The WebRTC module on GStreamer's webrtcbin: appsrc -> H.264 (constrained baseline, zero
// latency; VP8 when x264 is missing) -> RTP -> webrtcbin. A pushed BGRx frame is turned into the
// encoder's I420 at the video's size in one pass over the screen's pixels (libyuv, SIMD), from
// the capture's memory straight into a pooled buffer: no copy of the frame, no converting or
// scaling elements.
// Built as libtamberline-webrtc.so and opened by the user agent when an operator asks for
// remote control. The framework's bus runs on a GLib main loop of its own thread; everything
// else webrtcbin reports comes on its streaming threads, and PeerEvents hands it on. A picture
// loss reported by the peer (RTCP PLI or FIR) reaches the encoder from the RTP session as a
// request for a key frame, without our help.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gst/video/video-info.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platforms/webrtc_peer.hpp"
#include "platforms/webrtc_sdp.hpp"

namespace tamber::platforms::webrtc {
namespace {

// The bus watches of every connection run here.
class MainLoop {
 public:
  MainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

std::string uri_escape(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

// "stun:host:port" -> "stun://host:port"; "turn:host:port?transport=udp" with credentials ->
// "turn://user:pass@host:port?transport=udp". Empty when the scheme is not one of them.
std::string gst_ice_uri(const IceServer& server, bool& is_turn) {
  const auto colon = server.url.find(':');
  if (colon == std::string::npos) return "";
  const std::string scheme = server.url.substr(0, colon);
  std::string rest = server.url.substr(colon + 1);
  while (rest.starts_with("/")) rest.erase(0, 1);
  is_turn = scheme == "turn" || scheme == "turns";
  if (scheme == "stun" || scheme == "stuns") return "stun://" + rest;
  if (!is_turn) return "";
  std::string auth;
  if (!server.username.empty() || !server.credential.empty())
    auth = uri_escape(server.username) + ":" + uri_escape(server.credential) + "@";
  return scheme + "://" + auth + rest;
}

const char* state_text(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return "open";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return "closing";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return "closed";
    default: return "connecting";
  }
}

const char* state_text(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "new";
}

// Waits for a promise and hands back its reply (owned by the promise), throwing on an error.
const GstStructure* await_reply(GstPromise* promise, const char* what) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) throw PeerError(std::string(what) + ": no reply");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = std::string(what) + ": " + (error && error->message ? error->message : "refused");
    if (error) g_error_free(error);
    throw PeerError(text);
  }
  return reply;
}

// A promise of the framework's, unreferenced however its wait ends.
struct Promise {
  GstPromise* raw = gst_promise_new();
  Promise() = default;
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { gst_promise_unref(raw); }
};

class Peer;

class Channel final : public DataChannel {
 public:
  Channel(GstWebRTCDataChannel* channel, std::shared_ptr<std::atomic<bool>> closed)
      : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), closed_(std::move(closed)) {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
  }
  ~Channel() override { gst_object_unref(channel_); }
  std::string label() const override { return label_; }
  std::string ready_state() const override {
    if (*closed_) return "closed";
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state_text(state);
  }
  bool send_text(const std::string& text) override {
    if (ready_state() != "open") return false;
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    if (error) g_error_free(error);
    return sent;
  }
  GstWebRTCDataChannel* raw() const { return channel_; }

 private:
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::string label_;
};

class Peer final : public PeerConnection {
 public:
  Peer(MainLoop& loop, const std::string& encoder, const std::vector<IceServer>& servers, PeerEvents events)
      : events_(std::move(events)), encoder_name_(encoder), closed_(std::make_shared<std::atomic<bool>>(false)) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    if (!webrtc_) {
      gst_object_unref(pipeline_);
      throw PeerError("webrtcbin is missing (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool stun_set = false;
    for (const auto& server : servers) {
      bool is_turn = false;
      const std::string uri = gst_ice_uri(server, is_turn);
      if (uri.empty()) {
        log(2, "Ignored an ICE server with an unknown scheme");
        continue;
      }
      if (is_turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
        if (!added) log(2, "A TURN server was refused");
      } else if (!stun_set) {
        g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
        stun_set = true;
      } else {
        log(0, "webrtcbin takes one STUN server: further ones are left out");
      }
    }
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), this);
    // Every RTCP packet from the remote side marks its source active: the peer's heartbeat.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      g_signal_connect(rtpbin, "on-ssrc-active", G_CALLBACK(on_remote_heard), this);
      g_signal_connect(rtpbin, "on-new-ssrc", G_CALLBACK(on_remote_heard), this);
      rtpbin_ = rtpbin;  // owned by webrtcbin; our reference is dropped with the pipeline
    } else {
      log(2, "webrtcbin has no rtpbin: a peer that leaves silently is not noticed");
    }

    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      // No destructor runs for a constructor that throws: nothing may be left pointing here.
      g_signal_handlers_disconnect_by_data(webrtc_, this);
      if (rtpbin_) {
        g_signal_handlers_disconnect_by_data(rtpbin_, this);
        gst_object_unref(rtpbin_);
      }
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
      throw PeerError("the pipeline could not start");
    }
    GstBus* bus = gst_element_get_bus(pipeline_);
    bus_watch_ = gst_bus_create_watch(bus);
    // The watch may still be dispatching on the main loop's thread while this object goes: it
    // holds its own copy of what it needs, freed with the watch.
    g_source_set_callback(bus_watch_, G_SOURCE_FUNC(on_bus_message), new BusHub{events_.log},
                          [](gpointer hub) { delete static_cast<BusHub*>(hub); });
    g_source_attach(bus_watch_, loop.context());
    gst_object_unref(bus);
  }

  ~Peer() override {
    close();
    if (rtpbin_) gst_object_unref(rtpbin_);
    g_source_destroy(bus_watch_);
    g_source_unref(bus_watch_);
    gst_object_unref(pipeline_);
  }

  std::shared_ptr<DataChannel> create_data_channel(const std::string& label) override {
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &raw);
    gst_structure_free(options);
    if (!raw) throw PeerError("the data channel " + label + " could not be created");
    auto channel = watch(raw);
    gst_object_unref(raw);
    return channel;
  }

  void add_video(const VideoSettings& settings) override {
    settings_ = settings;
    const bool h264 = encoder_name_ == "x264enc";
    source_ = gst_element_factory_make("appsrc", "frames");
    encoder_ = gst_element_factory_make(encoder_name_.c_str(), "encoder");
    GstElement* profile = gst_element_factory_make("capsfilter", nullptr);
    GstElement* pay = gst_element_factory_make(h264 ? "rtph264pay" : "rtpvp8pay", nullptr);
    GstElement* rtp = gst_element_factory_make("capsfilter", nullptr);
    if (!source_ || !encoder_ || !profile || !pay || !rtp)
      throw PeerError("a video element is missing (gstreamer1.0-plugins-base, -good, -ugly)");

    g_object_set(source_, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
                 "max-buffers", guint64(1), nullptr);
    // A frame the encoder has not taken is replaced by the newer one: the queue never grows.
    gst_app_src_set_leaky_type(GST_APP_SRC(source_), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    set_frame_caps(settings.width, settings.height);
    if (h264) {
      g_object_set(encoder_, "bitrate", guint(settings.bitrate_kbps), "key-int-max", guint(settings.fps * 3), nullptr);
      gst_util_set_object_arg(G_OBJECT(encoder_), "tune", "zerolatency");
      gst_util_set_object_arg(G_OBJECT(encoder_), "speed-preset", "ultrafast");
      GstCaps* caps = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
      g_object_set(profile, "caps", caps, nullptr);
      gst_caps_unref(caps);
      g_object_set(pay, "config-interval", -1, nullptr);
      gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    } else {
      g_object_set(encoder_, "deadline", gint64(1), "target-bitrate", gint(settings.bitrate_kbps * 1000),
                   "keyframe-max-dist", gint(settings.fps * 3), "cpu-used", gint(8), nullptr);
      gst_util_set_object_arg(G_OBJECT(encoder_), "end-usage", "cbr");
    }
    // The stream's SSRC is fixed here and named in the offer (a=ssrc): a peer that sorts bundled
    // packets by SSRC, having no MID in them, finds the video's.
    const guint ssrc = g_random_int();
    g_object_set(pay, "ssrc", ssrc, nullptr);
    GstCaps* rtp_caps = gst_caps_from_string(h264 ? "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000"
                                                  : "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    gst_caps_set_simple(rtp_caps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(rtp, "caps", rtp_caps, nullptr);
    gst_caps_unref(rtp_caps);

    gst_bin_add_many(GST_BIN(pipeline_), source_, encoder_, profile, pay, rtp, nullptr);
    if (!gst_element_link_many(source_, encoder_, profile, pay, rtp, nullptr))
      throw PeerError("the video elements could not be linked");
    GstPad* out = gst_element_get_static_pad(rtp, "src");
    GstPad* in = gst_element_request_pad_simple(webrtc_, "sink_%u");
    const bool linked = in && gst_pad_link(out, in) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    if (in) gst_object_unref(in);
    if (!linked) throw PeerError("the video could not be linked to webrtcbin");
    for (GstElement* e : {source_, encoder_, profile, pay, rtp}) gst_element_sync_state_with_parent(e);
  }

  std::string create_offer(std::chrono::milliseconds gather_limit) override {
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      throw PeerError("the pipeline could not start playing");
    GstWebRTCSessionDescription* offer = nullptr;
    {
      Promise made;
      g_signal_emit_by_name(webrtc_, "create-offer", nullptr, made.raw);
      const GstStructure* reply = await_reply(made.raw, "creating the offer");
      if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    if (!offer) throw PeerError("creating the offer: no offer");
    if (encoder_name_ == "x264enc") declare_h264_format(offer->sdp);
    {
      Promise set;
      g_signal_emit_by_name(webrtc_, "set-local-description", offer, set.raw);
      gst_webrtc_session_description_free(offer);
      await_reply(set.raw, "setting the offer");
    }

    {
      std::unique_lock guard(lock_);
      if (!gathered_.wait_for(guard, gather_limit, [this] { return gathering_complete_ || *closed_; }))
        log(2, "ICE gathering did not finish in time: the offer carries the candidates found so far");
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) throw PeerError("the offer was lost");
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    if (sdp.find("a=candidate:") == std::string::npos) sdp = with_candidates(sdp);
    return sdp;
  }

  void set_remote_answer(const std::string& text) override {
    if (!text.starts_with("v=") || text.find("\nm=") == std::string::npos)
      throw PeerError("the answer is not a session description");
    // An answer that refuses the video, or takes none of its formats, would leave the operator
    // with a connection and no picture: said instead.
    if (source_)
      if (const std::string problem = sdp::video_answer_problem(text, "96"); !problem.empty()) throw PeerError(problem);
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp)
      throw PeerError("the answer is not a session description");
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    Promise set;
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, set.raw);
    gst_webrtc_session_description_free(answer);
    await_reply(set.raw, "setting the answer");
  }

  void add_ice_candidate(unsigned mline_index, const std::string& candidate) override {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline_index, candidate.c_str());
  }

  void push_frame(const std::uint8_t* pixels, int width, int height, int stride) override {
    if (*closed_ || !source_ || width <= 0 || height <= 0) return;
    if (width != frame_width_ || height != frame_height_) set_frame_caps(width, height);
    GstBuffer* buffer = nullptr;
    if (!pool_ || gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK || !buffer)
      buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&video_), nullptr);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(buffer);
      return;
    }
    to_i420(pixels, width, height, stride, map.data);
    gst_buffer_unmap(buffer, &map);
    // Running time of the pipeline's clock, strictly increasing: a repeated picture is a new frame.
    GstClockTime now = 0;
    if (GstClock* clock = gst_element_get_clock(pipeline_)) {
      now = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline_);
      gst_object_unref(clock);
    }
    if (last_pts_ != GST_CLOCK_TIME_NONE && now <= last_pts_) now = last_pts_ + GST_MSECOND;
    last_pts_ = now;
    GST_BUFFER_PTS(buffer) = now;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / std::max(1, settings_.fps);
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);  // takes the buffer
  }

  std::string connection_state() const override {
    if (*closed_) return "closed";
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    return state_text(state);
  }

  std::optional<std::chrono::milliseconds> silent_for() const override {
    const auto heard = last_heard_.load();
    if (heard == 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration(now - heard));
  }

  void close() override {
    if (closed_->exchange(true)) return;
    gathered_.notify_all();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    if (rtpbin_) g_signal_handlers_disconnect_by_data(rtpbin_, this);
    std::lock_guard guard(lock_);
    for (auto& channel : channels_) g_signal_handlers_disconnect_by_data(channel->raw(), this);
    channels_.clear();
    if (pool_) {
      gst_buffer_pool_set_active(pool_, FALSE);
      gst_object_unref(pool_);
      pool_ = nullptr;
    }
  }

 private:
  void log(int level, const std::string& text) const {
    if (events_.log) events_.log(level, text);
  }

  // The encoder's picture, at the video's size, from a frame of the screen.
  void to_i420(const std::uint8_t* pixels, int width, int height, int stride, std::uint8_t* out) {
    auto plane = [&](std::uint8_t* base, int i) { return base + GST_VIDEO_INFO_PLANE_OFFSET(&video_, i); };
    auto pitch = [&](int i) { return GST_VIDEO_INFO_PLANE_STRIDE(&video_, i); };
    const int video_width = GST_VIDEO_INFO_WIDTH(&video_), video_height = GST_VIDEO_INFO_HEIGHT(&video_);
    if (video_width == width && video_height == height) {
      libyuv::ARGBToI420(pixels, stride, plane(out, 0), pitch(0), plane(out, 1), pitch(1), plane(out, 2), pitch(2), width, height);
      return;
    }
    // Smaller: converted at full size (1.5 bytes a pixel instead of 4 to scale), then box-scaled.
    const int half_width = (width + 1) / 2, half_height = (height + 1) / 2;
    full_.resize(std::size_t(width) * height + 2 * std::size_t(half_width) * half_height);
    std::uint8_t* y = full_.data();
    std::uint8_t* u = y + std::size_t(width) * height;
    std::uint8_t* v = u + std::size_t(half_width) * half_height;
    libyuv::ARGBToI420(pixels, stride, y, width, u, half_width, v, half_width, width, height);
    libyuv::I420Scale(y, width, u, half_width, v, half_width, width, height, plane(out, 0), pitch(0), plane(out, 1),
                      pitch(1), plane(out, 2), pitch(2), video_width, video_height, libyuv::kFilterBox);
  }

  void set_frame_caps(int width, int height) {
    frame_width_ = width;
    frame_height_ = height;
    const auto [video_width, video_height] = scaled_size(width, height, settings_.scale);
    gst_video_info_set_format(&video_, GST_VIDEO_FORMAT_I420, guint(video_width), guint(video_height));
    GST_VIDEO_INFO_FPS_N(&video_) = 0;
    GST_VIDEO_INFO_FPS_D(&video_) = 1;
    // What the conversion produces, at every size: BT.601 in studio range (the framework would
    // otherwise announce BT.709 for HD sizes, and the browser would show shifted colours).
    gst_video_colorimetry_from_string(&video_.colorimetry, GST_VIDEO_COLORIMETRY_BT601);
    GstCaps* caps = gst_video_info_to_caps(&video_);
    gst_app_src_set_caps(GST_APP_SRC(source_), caps);
    // Buffers are reused from a pool of three: no allocation per frame.
    if (pool_) {
      gst_buffer_pool_set_active(pool_, FALSE);
      gst_object_unref(pool_);
    }
    pool_ = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool_);
    gst_buffer_pool_config_set_params(config, caps, guint(GST_VIDEO_INFO_SIZE(&video_)), 3, 3);
    if (!gst_buffer_pool_set_config(pool_, config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
      gst_object_unref(pool_);
      pool_ = nullptr;
    }
    gst_caps_unref(caps);
  }

  // The candidates gathered, placed after the m-section they belong to (for a framework that
  // leaves them out of the local description).
  // The H.264 payload says what is sent: fragmentation units, constrained baseline at the level
  // the stream needs (webrtcbin writes no format parameters of its own before the first frame).
  void declare_h264_format(GstSDPMessage* message) {
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
      auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
      if (std::string_view(gst_sdp_media_get_media(media)) != "video") continue;
      bool declared = false;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
        if (std::string_view(attribute->key) == "fmtp" && attribute->value && std::string_view(attribute->value).starts_with("96 "))
          declared = true;
      }
      if (declared) continue;
      const auto [width, height] = scaled_size(settings_.width, settings_.height, settings_.scale);
      gst_sdp_media_add_attribute(media, "fmtp", ("96 " + sdp::h264_fmtp(width, height, settings_.fps)).c_str());
    }
  }

  std::string with_candidates(const std::string& sdp) {
    std::lock_guard guard(lock_);
    std::istringstream in(sdp);
    std::string line, out;
    int section = -1;
    auto flush = [&](int index) {
      for (const auto& [mline, text] : candidates_)
        if (int(mline) == index) out += "a=" + text + "\r\n";
    };
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("m=")) {
        if (section >= 0) flush(section);
        ++section;
      }
      out += line + "\r\n";
    }
    if (section >= 0) flush(section);
    return out;
  }

  std::shared_ptr<Channel> watch(GstWebRTCDataChannel* raw) {
    auto channel = std::make_shared<Channel>(raw, closed_);
    g_signal_connect(raw, "on-message-string", G_CALLBACK(on_message_string), this);
    g_signal_connect(raw, "on-message-data", G_CALLBACK(on_message_data), this);
    std::lock_guard guard(lock_);
    channels_.push_back(channel);
    return channel;
  }

  static std::string label_of(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string text = label ? label : "";
    g_free(label);
    return text;
  }

  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, Peer* self) {
    std::lock_guard guard(self->lock_);
    self->candidates_.emplace_back(mline, candidate ? candidate : "");
  }

  static void on_gathering_state(GstElement* webrtc, GParamSpec*, Peer* self) {
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      std::lock_guard guard(self->lock_);
      self->gathering_complete_ = true;
    }
    self->gathered_.notify_all();
  }

  static void on_connection_state(GstElement* webrtc, GParamSpec*, Peer* self) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // Connecting counts as hearing from the peer: one that leaves before its first report is
    // still noticed.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && self->last_heard_ == 0)
      self->last_heard_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (self->events_.connection_state && !*self->closed_) self->events_.connection_state(state_text(state));
  }

  static void on_data_channel(GstElement*, GstWebRTCDataChannel* raw, Peer* self) {
    if (*self->closed_) return;
    auto channel = self->watch(raw);
    if (self->events_.data_channel) self->events_.data_channel(channel);
  }

  static void on_message_string(GstWebRTCDataChannel* channel, gchar* text, Peer* self) {
    if (self->events_.text_message && !*self->closed_) self->events_.text_message(label_of(channel), text ? text : "");
  }

  static void on_message_data(GstWebRTCDataChannel* channel, GBytes* data, Peer* self) {
    if (self->events_.binary_message && !*self->closed_)
      self->events_.binary_message(label_of(channel), data ? g_bytes_get_size(data) : 0);
  }

  static void on_remote_heard(GstElement*, guint, guint, Peer* self) {
    self->last_heard_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }

  struct BusHub {
    std::function<void(int, const std::string&)> log;
  };

  static gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    auto* hub = static_cast<BusHub*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      if (is_error) gst_message_parse_error(message, &error, &debug);
      else gst_message_parse_warning(message, &error, &debug);
      if (hub->log)
        hub->log(is_error ? 3 : 2, std::string("Media pipeline ") + (is_error ? "error" : "warning") + " from " +
                                       GST_OBJECT_NAME(message->src) + ": " + (error ? error->message : "?"));
      if (error) g_error_free(error);
      g_free(debug);
    }
    return G_SOURCE_CONTINUE;
  }

  PeerEvents events_;
  std::string encoder_name_;
  std::shared_ptr<std::atomic<bool>> closed_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* rtpbin_ = nullptr;
  GstElement* source_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstBufferPool* pool_ = nullptr;
  GSource* bus_watch_ = nullptr;
  VideoSettings settings_;
  int frame_width_ = 0, frame_height_ = 0;
  GstVideoInfo video_{};             // the encoder's picture: I420 at the video's size
  std::vector<std::uint8_t> full_;   // a frame in I420 at full size, before it is scaled
  GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;
  std::atomic<std::chrono::steady_clock::rep> last_heard_{0};

  std::mutex lock_;
  std::condition_variable gathered_;
  bool gathering_complete_ = false;
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

class Factory final : public PeerFactory {
 public:
  Factory() {
    GstElementFactory* x264 = gst_element_factory_find("x264enc");
    encoder_ = x264 ? "x264enc" : "vp8enc";
    if (x264) gst_object_unref(x264);
  }
  std::unique_ptr<PeerConnection> create(const std::vector<IceServer>& servers, PeerEvents events) override {
    return std::make_unique<Peer>(loop_, encoder_, servers, std::move(events));
  }
  std::string codec() const override { return encoder_ == "x264enc" ? "H264" : "VP8"; }

 private:
  MainLoop loop_;
  std::string encoder_;
};

}  // namespace
}  // namespace tamber::platforms::webrtc

extern "C" __attribute__((visibility("default"))) tamber::platforms::webrtc::PeerFactory* tamberline_webrtc_factory() {
  static tamber::platforms::webrtc::PeerFactory* factory = []() -> tamber::platforms::webrtc::PeerFactory* {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      if (error) g_error_free(error);
      return nullptr;
    }
    GstElementFactory* webrtcbin = gst_element_factory_find("webrtcbin");
    if (!webrtcbin) return nullptr;
    gst_object_unref(webrtcbin);
    return new tamber::platforms::webrtc::Factory();
  }();
  return factory;
}

#include "user_agent/webrtc_service.hpp"

#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "platforms/clipboard.hpp"
#include "platforms/input.hpp"
#include "platforms/screen_capture.hpp"
#include "platforms/webrtc_peer.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"
#include "user_agent/input_service.hpp"

namespace tamber::user_agent {

namespace capture = platforms::capture;
namespace rtc = platforms::webrtc;

namespace {

spdlog::logger& logger() { return log::channel("user_agent.webrtc"); }

// ICE gathering may wait on a STUN or TURN server that never answers: the offer goes out with
// what was found by then.
constexpr auto GATHER_LIMIT = std::chrono::seconds(5);
// An operator whose browser closes or crashes says nothing; its RTCP reports (about one a second)
// stop. After this long without one the session ends instead of streaming to nobody.
constexpr auto SILENCE_LIMIT = std::chrono::seconds(10);

bool whole_number(const std::string& token) {
  if (token.empty() || token.size() > 18) return false;
  std::size_t start = token[0] == '-' ? 1 : 0;
  if (start == token.size()) return false;
  for (std::size_t i = start; i < token.size(); ++i)
    if (token[i] < '0' || token[i] > '9') return false;
  return true;
}

long long number_token(const std::string& token, const char* what, const std::string& text) {
  if (!whole_number(token)) throw std::invalid_argument(std::string("Invalid ") + what + " '" + token + "' in candidate: " + text);
  return std::stoll(token);
}

std::vector<rtc::IceServer> ice_servers_of(const json& config) {
  std::vector<rtc::IceServer> servers;
  const json entries = config.is_object() ? config.value("ice_servers", json::array()) : json::array();
  if (!entries.is_array()) return servers;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    json urls = entry.value("urls", json());
    if (urls.is_string()) urls = json::array({urls});
    if (!urls.is_array()) continue;
    const std::string username = args::text_or_empty(entry, "username");
    const std::string credential = args::text_or_empty(entry, "credential");
    // The user name of a TURN server is often a time-limited credential itself: only whether
    // there is one is logged.
    logger().info("[WEBRTC_SESSION] ICE server entry: urls={}, username={}, has_credential={}", wire::dumps(urls),
                  username.empty() ? "none" : "set", !credential.empty());
    for (const auto& url : urls) {
      if (!url.is_string()) continue;
      servers.push_back(rtc::IceServer{url.get<std::string>(), username, credential});
      logger().info("[WEBRTC_SESSION] Added ICE server: {}", url.get<std::string>());
    }
  }
  logger().info("[WEBRTC_SESSION] Total ICE servers configured: {}", servers.size());
  return servers;
}

}  // namespace

json ParsedCandidate::to_json() const {
  return json{{"component", component},
              {"foundation", foundation},
              {"ip", ip},
              {"port", port},
              {"priority", priority},
              {"protocol", protocol},
              {"type", type},
              {"relatedAddress", related_address ? json(*related_address) : json()},
              {"relatedPort", related_port ? json(*related_port) : json()}};
}

ParsedCandidate parse_ice_candidate_string(const std::string& text) {
  if (!text.starts_with("candidate:")) throw std::invalid_argument("Invalid candidate string: " + text);
  std::istringstream in(text.substr(10));
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  if (tokens.size() < 6) throw std::invalid_argument("Insufficient candidate parts: " + text);
  ParsedCandidate c;
  c.foundation = tokens[0];
  c.component = static_cast<int>(number_token(tokens[1], "component", text));
  c.protocol = tokens[2];
  for (auto& ch : c.protocol) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.priority = number_token(tokens[3], "priority", text);
  c.ip = tokens[4];
  c.port = static_cast<int>(number_token(tokens[5], "port", text));
  auto after = [&](const char* key) -> const std::string* {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i] == key) return i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
    return nullptr;
  };
  if (std::find(tokens.begin(), tokens.end(), "typ") == tokens.end())
    throw std::invalid_argument("Missing 'typ' in candidate: " + text);
  const std::string* type = after("typ");
  if (!type) throw std::invalid_argument("Missing type after 'typ': " + text);
  c.type = *type;
  if (const auto* address = after("raddr")) c.related_address = *address;
  if (const auto* port = after("rport"); port && whole_number(*port)) c.related_port = std::stoi(*port);
  return c;
}

VideoPreset video_preset(const json& quality) {
  const std::string name = quality.is_null() ? "medium" : (quality.is_string() ? quality.get<std::string>() : "");
  if (name == "high") return {24, 1.0, 4000};
  if (name == "medium") return {15, 0.8, 2500};
  return {10, 0.6, 1200};
}

// One operator's session. Owned by the service's table; its events come from the media
// framework's threads and are posted to the loop while the session is alive.
class WebRTCSession : public std::enable_shared_from_this<WebRTCSession> {
 public:
  WebRTCSession(WebRTCService& service, std::string id, json config)
      : service_(service), id_(std::move(id)), config_(std::move(config)),
        preset_(video_preset(config_.is_object() ? config_.value("video_quality", json()) : json())) {}

  ~WebRTCSession() { stop_capture(); }

  const std::string& id() const { return id_; }

  // Everything up to the complete offer; blocks (ICE gathering), so it runs on a worker.
  json initialize_blocking() {
    try {
      const auto servers = ice_servers_of(config_);
      auto& factory = rtc::peer_factory();
      std::weak_ptr<WebRTCSession> weak = shared_from_this();
      peer_ = factory.create(servers, events(weak));
      {
        std::lock_guard guard(lock_);
        primary_ = peer_->create_data_channel("input");
      }
      capture_ = capture::open_screen_capture();
      open_input();
      const auto monitors = capture_->get_monitors();
      int primary = 1;
      for (const auto& m : monitors)
        if (m.primary) {
          primary = m.index;
          break;
        }
      if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; }))
        primary = monitors.front().index;
      const json wanted = config_.is_object() ? config_.value("monitor", json()) : json();
      capture::Selector selector = wanted.is_null() ? capture::Selector{false, primary} : capture::parse_selector(wanted);
      capture_->switch_monitor(capture::Selector{false, primary});
      {
        std::lock_guard guard(lock_);
        selector_ = selector;
      }
      const auto first = capture_->grab(selector);
      note_geometry(first);
      // Stopped while it was being made: nothing is started.
      if (closed_) throw std::runtime_error("the session was stopped");
      peer_->add_video(rtc::VideoSettings{first.width, first.height, preset_.scale, preset_.fps, preset_.bitrate_kbps});
      logger().info("[WEBRTC_SESSION] Streaming {}x{} at {} frames a second, scale {}, codec {}", first.width,
                    first.height, preset_.fps, preset_.scale, factory.codec());
      {
        // Under the lock that stop_capture takes: a stop either comes before (and the thread is
        // never started) or joins it.
        std::lock_guard guard(lock_);
        if (stop_capture_) throw std::runtime_error("the session was stopped");
        start_capture();
      }
      const std::string sdp = peer_->create_offer(GATHER_LIMIT);
      std::size_t count = 0;
      std::istringstream lines(sdp);
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("a=candidate:")) {
          ++count;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          logger().debug("[WEBRTC_SESSION] Offer candidate: {}", line);
        }
      logger().info("[WEBRTC_SESSION] Offer carries {} candidates", count);
      return json{{"type", "offer"}, {"sdp", sdp}};
    } catch (const std::exception& e) {
      logger().error("Failed to initialize WebRTC session {}: {}", id_, e.what());
      // Nothing of a half-made session keeps running; the entry stays until it is stopped.
      stop_capture();
      if (peer_) peer_->close();
      throw;
    }
  }

  static awaitable<json> initialize(std::shared_ptr<WebRTCSession> self) {
    return run_long([self] { return self->initialize_blocking(); });
  }

  // Every two seconds while the session lives: a peer heard from once and silent since is gone.
  static awaitable<void> watch_peer(std::weak_ptr<WebRTCSession> weak, asio::any_io_executor loop) {
    asio::steady_timer tick(loop);
    while (true) {
      tick.expires_after(std::chrono::seconds(2));
      co_await tick.async_wait(asio::use_awaitable);
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      const auto silent = self->peer_ ? self->peer_->silent_for() : std::nullopt;
      if (silent && *silent > SILENCE_LIMIT) {
        logger().warn("[WEBRTC_SESSION] Nothing heard from the operator of session {} for {} s: ending it", self->id_,
                      silent->count() / 1000);
        self->service_.session_failed(self->id_, self.get());
        co_return;
      }
    }
  }

  static awaitable<void> answer_blocking(std::shared_ptr<WebRTCSession> self, std::string sdp) {
    return run_blocking([self, sdp = std::move(sdp)] {
      if (!self->peer_) throw std::runtime_error("the session has no peer connection");
      self->peer_->set_remote_answer(sdp);
    });
  }

  static awaitable<void> set_remote_answer(std::shared_ptr<WebRTCSession> self, json answer) {
    try {
      const std::string sdp = answer.is_object() ? args::text_or_empty(answer, "sdp") : "";
      if (sdp.empty()) throw std::invalid_argument("the answer has no sdp");
      auto setting = answer_blocking(self, sdp);
      co_await std::move(setting);
      self->remote_set_ = true;
      for (auto& candidate : self->queued_) self->apply_candidate(candidate);
      self->queued_.clear();
      logger().info("Set remote answer for session {}", self->id_);
    } catch (const std::exception& e) {
      logger().error("Failed to set remote answer for session {}: {}", self->id_, e.what());
      throw;
    }
  }

  void add_ice_candidate(const json& candidate) {
    ++received_;
    if (remote_set_) {
      apply_candidate(candidate);
      return;
    }
    queued_.push_back(candidate);
    logger().info("[WEBRTC_SESSION] Queueing candidate for later processing (queue size: {})", queued_.size());
  }

  void switch_monitor(const json& monitor) {
    if (!capture_) return;
    const auto selector = capture::parse_selector(monitor);
    {
      std::lock_guard guard(lock_);
      selector_ = selector;
    }
    capture_->switch_monitor(selector);
    logger().info("Switched monitor to {} for session {}", args::text_of(monitor), id_);
  }

  std::string connection_state() const { return peer_ ? peer_->connection_state() : "new"; }

  static awaitable<void> close_blocking(std::shared_ptr<WebRTCSession> self) {
    return run_blocking([self] {
      // The capture thread pushes into the peer: it ends first.
      self->stop_capture();
      if (self->peer_) self->peer_->close();
    });
  }

  static awaitable<void> close(std::shared_ptr<WebRTCSession> self) {
    self->closed_ = true;
    self->stop_clipboard();
    auto closing = close_blocking(self);
    co_await std::move(closing);
    // Input is used on the loop only: it is ended here, after the last event was handled.
    if (self->input_) {
      try {
        self->input_->end();
      } catch (const std::exception& e) {
        logger().warn("Error cleaning up input service: {}", e.what());
      }
      self->input_.reset();
    }
    logger().info("Closed WebRTC session {}", self->id_);
  }

 private:
  struct Geometry {
    int left = 0, top = 0, width = 0, height = 0, video_width = 0, video_height = 0;
  };

  rtc::PeerEvents events(std::weak_ptr<WebRTCSession> weak) {
    rtc::PeerEvents e;
    auto loop = service_.loop_;
    e.connection_state = [weak, loop](const std::string& state) {
      asio::post(loop, [weak, state] {
        if (auto self = weak.lock()) self->on_connection_state(state);
      });
    };
    e.data_channel = [weak, loop](std::shared_ptr<rtc::DataChannel> channel) {
      asio::post(loop, [weak, channel] {
        if (auto self = weak.lock()) self->on_data_channel(channel);
      });
    };
    e.text_message = [weak, loop](const std::string&, std::string text) {
      asio::post(loop, [weak, text = std::move(text)] {
        if (auto self = weak.lock()) self->on_message(text);
      });
    };
    e.binary_message = [](const std::string&, std::size_t) {
      logger().warn("[WEBRTC_SESSION] Received non-string data channel message: bytes");
    };
    e.log = [](int level, const std::string& text) {
      const auto at = level >= 3 ? spdlog::level::err : level == 2 ? spdlog::level::warn : level == 1 ? spdlog::level::info : spdlog::level::debug;
      logger().log(at, "[WEBRTC_SESSION] {}", text);
    };
    return e;
  }

  void open_input() {
    std::unique_ptr<platforms::input::InputInjector> injector;
    std::unique_ptr<platforms::clipboard::Clipboard> clipboard;
    try {
      injector = platforms::input::open_input();
    } catch (const std::exception& e) {
      logger().warn("[WEBRTC_SESSION] Input injection is not available: {}", e.what());
    }
    try {
      clipboard = platforms::clipboard::open_clipboard();
    } catch (const std::exception& e) {
      logger().warn("[WEBRTC_SESSION] The clipboard is not available: {}", e.what());
    }
    if (!injector) return;
    // Positions in the operator's video are mapped to the monitor being streamed now.
    auto geometry = geometry_;
    auto mapper = [geometry](double x, double y) {
      Geometry g;
      {
        std::lock_guard guard(geometry->lock);
        g = geometry->value;
      }
      if (g.width <= 0) return std::pair<int, int>(static_cast<int>(x), static_cast<int>(y));
      return monitor_mapper(g.left, g.top, g.width, g.height, g.video_width, g.video_height)(x, y);
    };
    input_ = std::make_shared<InputService>(std::move(injector), mapper, std::move(clipboard));
  }

  void note_geometry(const capture::Frame& frame) {
    const auto [vw, vh] = rtc::scaled_size(frame.width, frame.height, preset_.scale);
    std::lock_guard guard(geometry_->lock);
    geometry_->value = Geometry{frame.left, frame.top, frame.width, frame.height, vw, vh};
  }

  // One capture per frame interval, pushed to the encoder; late ticks are skipped, never made up.
  void start_capture() {
    capture_thread_ = std::thread([this] {
      const auto interval = std::chrono::microseconds(1000000 / std::max(1, preset_.fps));
      auto next = std::chrono::steady_clock::now();
      std::vector<std::uint8_t> black;
      int width = 0, height = 0, failures = 0;
      while (true) {
        capture::Selector selector;
        {
          std::unique_lock guard(lock_);
          if (stop_wake_.wait_until(guard, next, [this] { return stop_capture_; })) break;
          selector = selector_;
        }
        const auto now = std::chrono::steady_clock::now();
        next += interval;
        if (next < now) next = now + interval;
        try {
          const auto frame = capture_->grab(selector);
          if (frame.width != width || frame.height != height || frame.left != geometry_->value.left ||
              frame.top != geometry_->value.top)
            note_geometry(frame);
          width = frame.width;
          height = frame.height;
          peer_->push_frame(frame.pixels, frame.width, frame.height, frame.stride);
          failures = 0;
        } catch (const std::exception& e) {
          if (failures++ % 100 == 0) logger().error("Failed to capture screen frame: {}", e.what());
          // A black picture of the stream's own size: the video's resolution stays.
          if (width == 0) width = 640, height = 480;
          black.assign(std::size_t(width) * height * 4, 0);
          peer_->push_frame(black.data(), width, height, width * 4);
        }
      }
    });
  }

  void stop_capture() {
    {
      std::lock_guard guard(lock_);
      stop_capture_ = true;
    }
    stop_wake_.notify_all();
    if (capture_thread_.joinable() && capture_thread_.get_id() != std::this_thread::get_id()) capture_thread_.join();
  }

  void apply_candidate(const json& entry) {
    ++processed_;
    try {
      const std::string text = entry.is_object() ? args::text_or_empty(entry, "candidate") : "";
      if (text.empty()) {
        logger().info("[WEBRTC_SESSION] Received empty ICE candidate (end of candidates)");
        return;
      }
      if (text.find(".local") != std::string::npos) {
        logger().info("Filtering out mDNS candidate: {}", text);
        return;
      }
      if (text.find("fe80:") != std::string::npos) {
        logger().debug("Filtering out IPv6 link-local candidate: {}", text);
        return;
      }
      ParsedCandidate parsed;
      try {
        parsed = parse_ice_candidate_string(text);
      } catch (const std::exception& e) {
        logger().error("Failed to parse ICE candidate string: {}", e.what());
        return;
      }
      const json index = entry.value("sdpMLineIndex", json(0));
      const unsigned mline = index.is_number_unsigned() || index.is_number_integer() ? std::max(0, index.get<int>()) : 0u;
      try {
        peer_->add_ice_candidate(mline, text);
        logger().info("[WEBRTC_SESSION] Successfully added ICE candidate: {} {} {}:{}", parsed.type, parsed.protocol,
                      parsed.ip, parsed.port);
      } catch (const std::exception& e) {
        if (text.find("end-of-candidates") != std::string::npos) logger().debug("Failed to add parsed ICE candidate: {}", e.what());
        else logger().error("Failed to add parsed ICE candidate: {}", e.what());
      }
    } catch (const std::exception& e) {
      logger().error("Failed to add ICE candidate: {}", e.what());
    }
  }

  void on_connection_state(const std::string& state) {
    if (closed_) return;
    if (state == "connected") logger().info("[WEBRTC_SESSION] WebRTC connection established for session {}", id_);
    else if (state == "failed" || state == "closed") {
      logger().warn("[WEBRTC_SESSION] WebRTC session {} {}, will be cleaned up", id_, state);
      // A dead connection stops its capture and leaves the table at once.
      service_.session_failed(id_, this);
    } else logger().info("[WEBRTC_SESSION] WebRTC connection {} for session {}", state, id_);
  }

  void on_data_channel(std::shared_ptr<rtc::DataChannel> channel) {
    if (closed_) return;
    logger().info("[WEBRTC_SESSION] Received data channel: {}, readyState: {}", channel->label(), channel->ready_state());
    if (channel->label() == "control") {
      std::lock_guard guard(lock_);
      primary_ = channel;
      logger().info("[WEBRTC_SESSION] Using client's 'control' channel as primary data channel");
    }
  }

  void on_message(const std::string& text) {
    if (closed_) return;
    try {
      // Read once, by the reader for outside input: the operator is a peer on the network.
      const auto parsed = wire::parse(text);
      if (!parsed) {
        logger().error("[WEBRTC_SESSION] Dropped a data channel message that is not JSON (or nests too deep)");
        return;
      }
      if (parsed->is_object() && parsed->value("type", json()) == "clipboard") {
        const auto action = args::text_or_empty(*parsed, "action");
        if (action == "enable") start_clipboard();
        else if (action == "disable") stop_clipboard();
      }
      if (input_) input_->handle_input(*parsed);
    } catch (const std::exception& e) {
      logger().error("[WEBRTC_SESSION] Failed to handle data channel message: {}", e.what());
    }
  }

  void start_clipboard() {
    if (clipboard_enabled_) {
      logger().debug("[WEBRTC_SESSION] Clipboard monitoring already enabled");
      return;
    }
    logger().info("[WEBRTC_SESSION] Enabling clipboard monitoring");
    clipboard_enabled_ = true;
    ++clipboard_generation_;
    auto self = shared_from_this();
    auto watching = watch_clipboard(std::move(self), clipboard_generation_);
    asio::co_spawn(service_.loop_, std::move(watching), asio::detached);
    logger().info("[WEBRTC_SESSION] Clipboard monitoring started");
  }

  void stop_clipboard() {
    if (!clipboard_enabled_) return;
    logger().info("[WEBRTC_SESSION] Disabling clipboard monitoring");
    clipboard_enabled_ = false;
    ++clipboard_generation_;
    logger().info("[WEBRTC_SESSION] Clipboard monitoring stopped");
  }

  static awaitable<std::optional<std::string>> read_clipboard(std::shared_ptr<InputService> input) {
    return run_blocking([input] { return input->get_clipboard(); });
  }

  // Once a second while enabled: a new clipboard text goes to the operator on the primary channel.
  static awaitable<void> watch_clipboard(std::shared_ptr<WebRTCSession> self, std::uint64_t generation) {
    asio::steady_timer tick(self->service_.loop_);
    while (!self->closed_ && self->clipboard_generation_ == generation) {
      if (self->input_) {
        try {
          auto reading = read_clipboard(self->input_);
          auto text = co_await std::move(reading);
          if (self->closed_ || self->clipboard_generation_ != generation) break;
          if (text && !text->empty() && *text != self->last_clipboard_) {
            self->last_clipboard_ = *text;
            std::shared_ptr<rtc::DataChannel> channel;
            {
              std::lock_guard guard(self->lock_);
              channel = self->primary_;
            }
            if (channel && channel->ready_state() == "open") {
              channel->send_text(clipboard_message(*text));
              logger().debug("[WEBRTC_SESSION] Sent clipboard update to client: {} chars", text->size());
            }
          }
        } catch (const std::exception& e) {
          logger().error("[WEBRTC_SESSION] Error reading clipboard: {}", e.what());
        }
      }
      tick.expires_after(std::chrono::seconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  static std::string clipboard_message(const std::string& text) {
    return wire::dumps(json{{"type", "clipboard"}, {"action", "set"}, {"text", text}});
  }

  WebRTCService& service_;
  const std::string id_;
  const json config_;
  const VideoPreset preset_;
  std::unique_ptr<rtc::PeerConnection> peer_;
  std::unique_ptr<capture::ScreenCapture> capture_;  // grabbed from the capture thread only, once it runs
  std::shared_ptr<InputService> input_;              // on the loop only
  struct SharedGeometry {
    std::mutex lock;
    Geometry value;
  };
  std::shared_ptr<SharedGeometry> geometry_ = std::make_shared<SharedGeometry>();

  std::mutex lock_;  // guards primary_, selector_, stop_capture_
  std::shared_ptr<rtc::DataChannel> primary_;
  capture::Selector selector_;
  bool stop_capture_ = false;
  std::condition_variable stop_wake_;
  std::thread capture_thread_;

  // On the loop.
  bool remote_set_ = false;
  std::vector<json> queued_;
  std::uint64_t received_ = 0, processed_ = 0;
  bool clipboard_enabled_ = false;
  std::uint64_t clipboard_generation_ = 0;
  std::string last_clipboard_;
  std::atomic<bool> closed_{false};
};

WebRTCService::WebRTCService(asio::any_io_executor loop) : loop_(std::move(loop)) {}
WebRTCService::~WebRTCService() = default;

awaitable<json> WebRTCService::start_session(std::string session_id, json config) {
  if (sessions_.count(session_id)) {
    auto stopping = stop_session(session_id);
    co_await std::move(stopping);
  }
  auto session = std::make_shared<WebRTCSession>(*this, session_id, std::move(config));
  sessions_[session_id] = session;
  auto initializing = WebRTCSession::initialize(session);
  json offer = co_await std::move(initializing);
  std::weak_ptr<WebRTCSession> watched = session;
  asio::co_spawn(loop_, WebRTCSession::watch_peer(std::move(watched), loop_), asio::detached);
  logger().info("Started WebRTC session: {}", session_id);
  co_return offer;
}

awaitable<void> WebRTCService::set_remote_answer(std::string session_id, json answer) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw std::runtime_error("Session " + session_id + " not found");
  auto setting = WebRTCSession::set_remote_answer(it->second, std::move(answer));
  co_await std::move(setting);
}

void WebRTCService::add_ice_candidate(const std::string& session_id, const json& candidate) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    logger().warn("[WEBRTC_SERVICE] Session {} not found for ICE candidate", session_id);
    return;
  }
  it->second->add_ice_candidate(candidate);
}

void WebRTCService::switch_monitor(const std::string& session_id, const json& monitor) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw std::runtime_error("Session " + session_id + " not found");
  it->second->switch_monitor(monitor);
}

awaitable<void> WebRTCService::stop_session(std::string session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) co_return;
  auto session = it->second;
  sessions_.erase(it);
  auto closing = WebRTCSession::close(session);
  co_await std::move(closing);
  logger().info("Stopped WebRTC session: {}", session_id);
}

awaitable<void> WebRTCService::stop_all_sessions() {
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  if (!ids.empty()) logger().info("[WEBRTC_SERVICE] Stopping {} session(s)", ids.size());
  for (const auto& id : ids) {
    try {
      auto stopping = stop_session(id);
      co_await std::move(stopping);
    } catch (const std::exception& e) {
      logger().error("[WEBRTC_SERVICE] Error stopping session {}: {}", id, e.what());
    }
  }
}

void WebRTCService::session_failed(const std::string& session_id, const WebRTCSession* which) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.get() != which) return;
  logger().info("Cleaning up failed WebRTC session: {}", session_id);
  asio::co_spawn(loop_, stop_session(session_id), asio::detached);
}

void WebRTCService::cleanup_failed_sessions() {
  std::vector<std::string> failed;
  for (const auto& [id, session] : sessions_)
    if (session->connection_state() == "failed") failed.push_back(id);
  for (const auto& id : failed) session_failed(id, sessions_[id].get());
}

}  // namespace tamber::user_agent

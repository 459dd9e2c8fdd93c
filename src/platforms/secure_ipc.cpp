#include "platforms/secure_ipc.hpp"

#include <algorithm>

namespace tamber::platforms::ipc {

std::string encode_frame(std::string_view payload) {
  if (payload.size() > 0xffffffffu) throw FrameTooLarge("a frame holds at most 4 GiB");
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame += static_cast<char>(n >> 24);
  frame += static_cast<char>(n >> 16);
  frame += static_cast<char>(n >> 8);
  frame += static_cast<char>(n);
  frame += payload;
  return frame;
}

void FrameDecoder::feed(std::string_view bytes) {
  // Drop what was handed out before growing, so the buffer holds at most one frame and a read.
  if (start_ > 0 && (start_ == buffer_.size() || start_ > buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> FrameDecoder::next() {
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  if (n > limit_) throw FrameTooLarge("Message too large");
  if (available - 4 < n) return std::nullopt;
  std::string payload = buffer_.substr(start_ + 4, n);
  start_ += 4 + std::size_t{n};
  return payload;
}

std::optional<json> parse_plain(std::string_view payload) {
  auto parsed = wire::parse(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<json> open_token(const crypto::Fernet& key, std::string_view payload) {
  auto plain = key.decrypt(payload);
  if (!plain) return std::nullopt;
  return parse_plain(*plain);
}

std::vector<std::string> command_response_texts(json response) {
  std::vector<std::string> texts;
  std::string whole = wire::dumps(response);
  if (whole.size() <= MAX_SERVER_JSON) {
    texts.push_back(std::move(whole));
    return texts;
  }
  whole.clear();
  whole.shrink_to_fit();
  const std::string text = wire::dumps(response.value("result", json()));
  const json request_id = response.value("request_id", json());
  response.erase("result");
  std::size_t index = 0;
  for (std::size_t at = 0; at < text.size(); at += RESPONSE_PART_SIZE, ++index) {
    json part = json::object();
    part["type"] = "command_response_part";
    part["request_id"] = request_id;
    part["index"] = index;
    part["data"] = text.substr(at, RESPONSE_PART_SIZE);
    texts.push_back(wire::dumps(part));
  }
  response["result_parts"] = index;
  texts.push_back(wire::dumps(response));
  return texts;
}

std::vector<json> command_response_messages(json response) {
  std::vector<json> messages;
  for (const auto& text : command_response_texts(std::move(response))) messages.push_back(*wire::parse(text));
  return messages;
}

std::string ConnectionInfo::to_text() const {
  json info = json::object();
  info["type"] = type;
  if (type == "unix_socket") {
    info["socket_path"] = socket_path;
  } else {
    info["host"] = host;
    info["port"] = port;
  }
  info["protocol_version"] = "1.0";
  return wire::dumps(info);
}

ConnectionInfo parse_connection_info(std::string_view text) {
  auto read = wire::parse(text);
  if (!read || !read->is_object()) throw std::runtime_error("Connection info is not a JSON object");
  const json& parsed = *read;
  ConnectionInfo info;
  info.type = parsed.value("type", std::string());
  if (info.type == "unix_socket") {
    info.socket_path = parsed.value("socket_path", std::string());
    if (info.socket_path.empty()) throw std::runtime_error("Connection info names no socket_path");
  } else if (info.type == "windows_tcp_socket") {
    info.host = parsed.value("host", std::string());
    info.port = parsed.value("port", 0);
  } else {
    throw std::runtime_error("Unknown connection type: " + info.type);
  }
  return info;
}

std::string SessionKeys::admit(const std::string& session_id, subprocess::UserId uid) {
  auto text = crypto::Fernet::generate_key();
  entries_.insert_or_assign(session_id, Entry{uid, *crypto::Fernet::from_key(text), text});
  return text;
}

const SessionKeys::Entry* SessionKeys::find(const std::string& session_id) const {
  auto it = entries_.find(session_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::pair<std::string, json>> SessionKeys::open_for(subprocess::UserId uid, std::string_view token) const {
  for (const auto& [id, entry] : entries_) {
    if (entry.uid != uid) continue;
    if (auto message = open_token(entry.key, token)) return std::pair{id, std::move(*message)};
  }
  return std::nullopt;
}

std::string PendingConfigs::offer(const std::string& session_id, subprocess::UserId uid, json config,
                                  Clock::time_point now) {
  drop_expired(now);
  auto secret = crypto::random_uuid();
  pending_.insert_or_assign(secret, Pending{session_id, uid, std::move(config), now + lifetime_});
  return secret;
}

void PendingConfigs::bind(const std::string& secret, subprocess::ProcessId pid) {
  if (auto it = pending_.find(secret); it != pending_.end()) it->second.pid = pid;
}

bool PendingConfigs::awaiting_process(const std::string& secret) const {
  auto it = pending_.find(secret);
  return it != pending_.end() && !it->second.pid;
}

std::variant<json, PendingConfigs::Refusal> PendingConfigs::take(const std::string& secret, subprocess::UserId peer,
                                                                 Clock::time_point now,
                                                                 std::optional<subprocess::ProcessId> peer_pid) {
  auto it = pending_.find(secret);
  if (it == pending_.end()) {
    drop_expired(now);
    return Refusal::unknown;
  }
  auto pending = std::move(it->second);
  pending_.erase(it);
  drop_expired(now);
  if (now >= pending.expires) return Refusal::expired;
  if (pending.uid != peer) return Refusal::wrong_user;
  if (peer_pid && pending.pid != peer_pid) return Refusal::wrong_process;
  return std::move(pending.config);
}

void PendingConfigs::drop_expired(Clock::time_point now) {
  std::erase_if(pending_, [&](const auto& item) { return now >= item.second.expires; });
}

}  // namespace tamber::platforms::ipc

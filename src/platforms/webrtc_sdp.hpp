#pragma once
// What the video offer declares and what an answer must accept, as plain text functions (the
// media module and the tests share them; nothing here links).
#include <sstream>
#include <string>
#include <string_view>

namespace tamber::platforms::sdp {

// The H.264 level (level_idc) a stream of this size and rate needs: the lowest whose frame size
// and macroblock rate hold it (from 3.0; a level is an upper bound).
inline int h264_level(int width, int height, int fps) {
  const long long frame = static_cast<long long>((width + 15) / 16) * ((height + 15) / 16), rate = frame * fps;
  struct Level {
    int idc;
    long long max_frame, max_rate;
  };
  static constexpr Level levels[] = {{30, 1620, 40500},     {31, 3600, 108000},    {32, 5120, 216000},
                                     {40, 8192, 245760},    {42, 8704, 522240},    {50, 22080, 589824},
                                     {51, 36864, 983040},   {52, 36864, 2073600}};
  for (const Level& l : levels)
    if (frame <= l.max_frame && rate <= l.max_rate) return l.idc;
  return 52;
}

// The format parameters of the H.264 payload: fragmentation units (mode 1, which the payloader
// sends: a key frame does not fit one packet), constrained baseline at the level the stream
// needs, and the peer free to answer another level for what it sends.
inline std::string h264_fmtp(int width, int height, int fps) {
  static const char* hex = "0123456789abcdef";
  const int level = h264_level(width, height, fps);
  std::string id = "42e0";
  id += hex[level >> 4];
  id += hex[level & 15];
  return "packetization-mode=1;profile-level-id=" + id + ";level-asymmetry-allowed=1";
}

// Why an answer to our offer cannot carry the video, or "" when it can: the video refused (port
// 0), or none of its formats the one offered.
inline std::string video_answer_problem(std::string_view answer, std::string_view payload) {
  std::istringstream in{std::string(answer)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("m=video ")) continue;
    std::istringstream fields(line.substr(8));
    std::string port, protocol, format;
    fields >> port >> protocol;
    if (port == "0") return "the operator refused the video";
    while (fields >> format)
      if (format == payload) return "";
    return "the operator's answer accepts none of the offered video formats";
  }
  return "the operator's answer has no video";
}

}  // namespace tamber::platforms::sdp

// What the video offer declares (RFC 6184's format parameters) and what an answer must accept.
#include <gtest/gtest.h>

#include "platforms/webrtc_sdp.hpp"

namespace sdp = tamber::platforms::sdp;

TEST(WebrtcSdp, H264LevelFollowsSizeAndRate) {
  const struct {
    int width, height, fps, level;
  } cases[] = {
      {640, 480, 15, 30}, {1280, 720, 10, 31}, {1280, 720, 24, 31}, {1280, 1024, 24, 32}, {1600, 900, 24, 40},
      {1920, 1080, 24, 40}, {1920, 1080, 60, 42}, {2560, 1440, 24, 50}, {3840, 2160, 24, 51}, {7680, 4320, 60, 52},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp::h264_level(c.width, c.height, c.fps), c.level) << c.width << "x" << c.height << "@" << c.fps;
  EXPECT_EQ(sdp::h264_fmtp(1920, 1080, 24), "packetization-mode=1;profile-level-id=42e028;level-asymmetry-allowed=1");
  EXPECT_EQ(sdp::h264_fmtp(1280, 720, 15), "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1");
}

TEST(WebrtcSdp, AnswersThatCannotCarryTheVideo) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  EXPECT_EQ(sdp::video_answer_problem(head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n", "96"), "");
  EXPECT_EQ(sdp::video_answer_problem(head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n", "96"), "the operator refused the video");
  EXPECT_EQ(sdp::video_answer_problem(head + "m=video 9 UDP/TLS/RTP/SAVPF 97 98\r\n", "96"),
            "the operator's answer accepts none of the offered video formats");
  EXPECT_EQ(sdp::video_answer_problem(head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "96"),
            "the operator's answer has no video");
}

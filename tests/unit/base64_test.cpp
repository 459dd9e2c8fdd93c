#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace b64 = tamber::base64;

TEST(Base64, KnownVectorsBothAlphabets) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(b64::encode(plain), text);
    EXPECT_EQ(b64::decode(text), plain);
  }
  EXPECT_EQ(b64::encode_url("\xfb\xff\xfe\x01"), "-__-AQ");
  EXPECT_EQ(b64::decode_url("-__-AQ"), "\xfb\xff\xfe\x01");
  EXPECT_EQ(b64::decode_url("-__-AQ=="), "\xfb\xff\xfe\x01");
}

TEST(Base64, RoundTripsEveryLengthAndRefusesWhatNoEncoderWrites) {
  std::mt19937 rng(11);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    ASSERT_EQ(b64::decode(b64::encode(data)), data) << n;
    ASSERT_EQ(b64::decode_url(b64::encode_url(data)), data) << n;
  }
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zh==", "Zm9=", "Zm9vY", "Zm9v Yg==", "Zm=v", "Zm9v-_==", "====", "@@@@"})
    EXPECT_FALSE(b64::decode(bad).has_value()) << bad;
  for (const char* bad : {"Zh", "Zm9", "+/+/", "Z"}) EXPECT_FALSE(b64::decode_url(bad).has_value()) << bad;
}

TEST(Base64, LongInputsMatchAPlainEncoderAtEveryLength) {
  // The long path works sixteen characters at a time; a plain encoder is the reference.
  const auto plain = [](const std::string& data) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                         static_cast<unsigned char>(data[i + 2]);
      for (int shift : {18, 12, 6, 0}) out += abc[(v >> shift) & 63];
    }
    if (data.size() - i == 1) out += std::string{abc[static_cast<unsigned char>(data[i]) >> 2], abc[(data[i] & 3) << 4]} + "==";
    if (data.size() - i == 2)
      out += std::string{abc[static_cast<unsigned char>(data[i]) >> 2],
                         abc[((data[i] & 3) << 4) | (static_cast<unsigned char>(data[i + 1]) >> 4)], abc[(data[i + 1] & 15) << 2]} + "=";
    return out;
  };
  std::mt19937 rng(3);
  for (std::size_t n : {16u, 17u, 27u, 28u, 29u, 30u, 47u, 48u, 100u, 1000u, 4099u, 524288u}) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    ASSERT_EQ(b64::encode(data), plain(data)) << n;
    ASSERT_EQ(b64::decode(b64::encode(data)), data) << n;
  }
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i % 256 ^ (i / 256) * 85);
  EXPECT_EQ(b64::encode(all), plain(all));
}

TEST(Base64, LongTextWithAnyByteOutsideTheAlphabetIsRefusedWhereverItStands) {
  // The long paths check sixteen or thirty-two characters at once: every byte value that is not
  // one of the 64 must be caught in every lane, and every one of the 64 must decode in every lane.
  const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (int i = 0; i < 4; ++i) text += abc;  // 256 characters, each character once per lane position
  std::string data = *b64::decode(text);
  EXPECT_EQ(b64::encode(data), text);
  for (int byte = 0; byte < 256; ++byte) {
    if (abc.find(static_cast<char>(byte)) != std::string::npos) continue;
    for (std::size_t at : {0u, 5u, 15u, 16u, 20u, 31u, 100u, 200u, 230u, 247u, 255u}) {
      std::string bad = text;
      bad[at] = static_cast<char>(byte);
      ASSERT_FALSE(b64::decode(bad).has_value()) << "byte " << byte << " at " << at;
    }
  }
}

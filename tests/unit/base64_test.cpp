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

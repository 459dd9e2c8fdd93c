#include "support/wire_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "support/outside_json.hpp"
#include "platforms/process.hpp"
#include "support/temp_dir.hpp"

using tamber::json;
namespace wire = tamber::wire;

namespace {

// Builds a value and, beside it, the tagged form the oracle script reads.
struct Generator {
  std::mt19937_64 rng{20261215};

  std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  std::string random_bytes() {
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "/", "\n", "\r", "\t", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        "\xc3\xa9",                 // é
        "\xe2\x82\xac",             // €
        "\xf0\x9f\x98\x80",         // astral
        "\xf4\x8f\xbf\xbf",         // U+10FFFF
        "\xef\xbf\xbd",             // U+FFFD itself
        "\xed\x9f\xbf",             // U+D7FF
        "\xee\x80\x80",             // U+E000
        "\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", "\xc3", "\xe2\x82",
        "\xf0\x9f\x98", "\x80", "\xbf", "\xf5\x80\x80\x80", "\xe0\xa0", "\xf4\x90\x80\x80"};
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    return out;
  }

  double random_double() {
    static const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e-07, 0.1, 0.0001, 0.00001, 1e16, 1e15, 123456789012345678.0,
                                      1.5e300, 5e-324, std::numeric_limits<double>::max(), 2.5, 100.0, 1e22, 3.14159,
                                      std::numeric_limits<double>::min(), 9007199254740993.0, 0.30000000000000004};
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: return specials[std::uniform_int_distribution<std::size_t>(0, std::size(specials) - 1)(rng)];
      case 1: {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return std::isfinite(d) ? d : 1.0;
      }
      case 2: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), std::uniform_int_distribution<int>(-80, 80)(rng));
      default: return std::uniform_int_distribution<int>(-100000, 100000)(rng) / 8.0;
    }
  }

  std::pair<json, json> value(int depth) {
    const int kind = std::uniform_int_distribution<int>(0, depth > 3 ? 5 : 7)(rng);
    switch (kind) {
      case 0: {
        auto s = random_bytes();
        return {json(s), json{{"s", hex(s)}}};
      }
      case 1: {
        double d = random_double();
        char buf[64];
        std::snprintf(buf, sizeof buf, "%a", d);
        return {json(d), json{{"f", buf}}};
      }
      case 2: {
        std::int64_t i = static_cast<std::int64_t>(rng());
        if (rng() % 2) i %= 1000;
        return {json(i), json{{"i", std::to_string(i)}}};
      }
      case 3: {
        std::uint64_t u = rng() | (1ull << 63);
        return {json(u), json{{"i", std::to_string(u)}}};
      }
      case 4: {
        bool b = rng() % 2;
        return {json(b), json{{"b", b}}};
      }
      case 5: return {json(nullptr), json{{"n", nullptr}}};
      case 6: {
        json arr = json::array(), tagged = json::array();
        const int n = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int i = 0; i < n; ++i) {
          auto [v, t] = value(depth + 1);
          arr.push_back(v);
          tagged.push_back(t);
        }
        return {arr, json{{"a", tagged}}};
      }
      default: {
        json obj = json::object(), tagged = json::array();
        const int n = std::uniform_int_distribution<int>(0, 4)(rng);
        for (int i = 0; i < n; ++i) {
          // Keys stay valid UTF-8 so that two distinct keys never collapse into one after
          // replacement; invalid bytes in keys are covered by the string cases.
          std::string key = "k" + std::to_string(i) + (rng() % 2 ? "\xc3\xa9\xf0\x9f\x98\x80" : "");
          auto [v, t] = value(depth + 1);
          obj[key] = v;
          tagged.push_back(json::array({hex(key), t}));
        }
        return {obj, json{{"o", tagged}}};
      }
    }
  }
};

}  // namespace

TEST(WireJson, MatchesPythonJsonDumpsOnGeneratedCorpus) {
  if (!tamber::subprocess::which("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  tamber::testing::TempDir dir;
  Generator gen;
  std::vector<std::string> ours;
  {
    std::ofstream corpus(dir / "corpus.jsonl");
    for (int i = 0; i < 3000; ++i) {
      auto [value, tagged] = gen.value(0);
      ours.push_back(wire::dumps(value));
      corpus << tagged.dump() << "\n";
    }
  }
  auto done = tamber::subprocess::run({"/usr/bin/python3", std::string(TESTS_SOURCE_DIR) + "/support/json_oracle.py", dir / "corpus.jsonl"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  std::istringstream lines(done.out);
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, ours.size());
    ASSERT_EQ(ours[i], line) << "case " << i;
    ++i;
  }
  EXPECT_EQ(i, ours.size());
}

TEST(WireJson, FixedForms) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"b", 1}, {"a", json::array({1, 2})}}, R"({"b": 1, "a": [1, 2]})"},
      {json(1.0), "1.0"},
      {json(1e-07), "1e-07"},
      {json(-0.0), "-0.0"},
      {json(1e16), "1e+16"},
      {json(123.456), "123.456"},
      {json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {json("a\x7f\x01"), R"("a\u007f\u0001")"},
      {json(std::string("\xff")), R"("\ufffd")"},
      {json::object(), "{}"},
      {json::array(), "[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(wire::dumps(value), text);
}

TEST(WireJson, CanonicalSortsKeysWithoutSpaces) {
  json v = {{"kwargs", {{"z", 1}, {"a", 2}}}, {"args", json::array({"x"})}};
  EXPECT_EQ(wire::canonical(v), R"({"args":["x"],"kwargs":{"a":2,"z":1}})");
}

TEST(WireJson, CanonicalInPiecesIsTheSameText) {
  // Large plain strings are handed over as they stand; a large string with something to
  // escape, a short one, and one just under the threshold stay in the written text.
  const std::string plain(70000, 'Q'), escaped = std::string(5000, 'a') + "\"\n" + std::string(5000, 'b');
  json v = {{"z", json::array({plain, "short", std::string(4095, 'c'), plain + "R"})},
            {"a", {{"inner", escaped}, {"n", 1.5}, {"u", std::string(4096, 'd')}}},
            {"m", plain}};
  std::string out, joined;
  std::size_t taken = 0;
  int large_strings = 0;
  wire::append_canonical(out, v, [&](const std::string& large) {
    ++large_strings;
    joined += out.substr(taken);
    joined += large;
    taken = out.size();
  });
  joined += out.substr(taken);
  EXPECT_EQ(joined, wire::canonical(v));
  EXPECT_EQ(large_strings, 4);  // plain twice, plain + "R", the 4096 d's
}

namespace {

// The value with every number's kind spelled out: 1, 1u and 1.0 compare equal as json.
std::string typed(const json& v) {
  switch (v.type()) {
    case json::value_t::number_unsigned: return "u" + v.dump();
    case json::value_t::number_integer: return "i" + v.dump();
    case json::value_t::number_float: return "f" + v.dump();
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& item : v) out += typed(item) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) out += json(it.key()).dump() + ":" + typed(it.value()) + ",";
      return out + "}";
    }
    default: return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// The reader must take and refuse exactly what the general library's reader does.
void expect_like_library(std::string_view text) {
  const json expected = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const auto got = wire::parse(text);
  ASSERT_EQ(got.has_value(), !expected.is_discarded()) << "input: " << json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
  if (got) {
    EXPECT_EQ(typed(*got), typed(expected)) << text;
  }
}

}  // namespace

TEST(WireJson, ParseTakesAndRefusesWhatTheLibraryDoes) {
  const std::string cases[] = {
      "", " ", "{", "[1]", " \t\n\r{\"a\": [true, false, null]} \n", "\xEF\xBB\xBF{}", "{} x", "[1,]", "{\"a\":1,}",
      "{,}", "[,1]", "{\"a\" 1}", "{1: 2}", "tru", "true false", "nul", "nulll", "{\"a\": 1, \"b\": 2, \"a\": 3}",
      "[0, -0, 0.5, 1e3, -1E-2, 2.5e+10, 18446744073709551615, 18446744073709551616, -9223372036854775808,"
      " -9223372036854775809, 1e-400, 123456789012345678901234567890]",
      "1e400", "-1e400", "01", "-", "1.", ".5", "+1", "1e", "1e+", "-01", "0x10", "NaN", "Infinity",
      R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u00e9\u0000z")",
      R"("\/\b\f\n\r\t\"\\")", R"("\x")", R"("\u12")", R"("\u12G4")", R"("\u+123")", R"("\U0041")",
      "\"\xc3\xa9\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\xe2\x82\xac\"",
      "\"\xf0\x9f\x98\x80\"", "\"\xf0\x8f\xbf\xbf\"", "\"\xff\"", "\"a\x01\"", "\"\x7f\"", "\"abc", "\"abcdefghijkl",
  };
  for (const auto& text : cases) expect_like_library(text);
  // Every special character at every place around the eight-byte steps of the fast path.
  for (const std::string special : {"\\\"", "\\u00e9", "\xc3\xa9", "\x01", "\"", "\xe2\x82", "\x7f", "\\n"})
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string body = std::string(at, 'A') + special + std::string(19 - at, 'b');
      expect_like_library("\"" + body + "\"");
      expect_like_library("{\"" + body + "\": 1}");
    }
}

TEST(WireJson, ParseAgreesWithTheLibraryOnMutatedMessages) {
  const std::string seeds[] = {
      R"({"type": "call", "function": "upload_chunk", "args": ["5b0c", "QUJD\/+==", 3], "kwargs": {"x": -1.5e-3}, "call_id": null})",
      "{\"name\": \"f\xc3\xa9\\u00e9\\ud83d\\ude00\", \"n\": [0, 18446744073709551615, -7, true, false, null, {}, []]}",
  };
  const std::string alphabet = "{}[]\":,\\u0123456789.eE+-tfn \t\x01\xc3\xa9\xed\xf0\x9f\xbb";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[i % 2];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const std::size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c;
      }
    }
    expect_like_library(text);
    if (HasFailure()) return;
  }
}

TEST(WireJson, ParseKeepsLargeStringsWholeAndLimitsNesting) {
  std::string blob;
  std::mt19937 rng(1);
  for (int i = 0; i < 3'000'000; ++i) blob += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
  const auto got = wire::parse(R"({"result": {"chunk_data": ")" + blob + R"("}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["result"]["chunk_data"], blob);
  // Outside input cannot exhaust the stack: a thousand levels are read, deeper is refused.
  EXPECT_TRUE(wire::parse(std::string(1000, '[') + std::string(1000, ']')).has_value());
  EXPECT_FALSE(wire::parse(std::string(1001, '[') + std::string(1001, ']')).has_value());
  EXPECT_FALSE(wire::parse(std::string(100000, '{')).has_value());
}

TEST(WireJson, PlainRunsStopAtTheBlockOfTheFirstByteThatNeedsALook) {
  for (int byte = 0; byte < 256; ++byte) {
    const bool plain = byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\';
    // Long enough for every width of the scan (64, 16 and 8 bytes at a time) to take a turn.
    for (std::size_t at = 0; at < 144; ++at) {
      std::string text(150, 'x');
      text[at] = static_cast<char>(byte);
      const std::size_t expected = plain ? 144 : at / 8 * 8;
      ASSERT_EQ(wire::detail::plain_prefix(text), expected) << "byte " << byte << " at " << at;
    }
  }
}

TEST(WireJson, RepeatedKeysInLargeObjectsKeepFirstPlaceAndLastValue) {
  // Past the few members looked at one by one, repeats are found through the keyed hash: the
  // same answer as the library's, member order and all, for every size around the switch.
  for (int members : {3, 15, 16, 17, 40, 5000}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    for (int i = 0; i < members; i += 3) text += "\"k" + std::to_string(i) + "\": \"again\", ";
    text += "\"last\": 1}";
    expect_like_library(text);
    const auto got = wire::parse(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), static_cast<std::size_t>(members) + 1);
    EXPECT_EQ(got->begin().key(), "k0");
    EXPECT_EQ((*got)["k0"], "again");
  }
}

TEST(WireJson, OutsideJsonIsCappedInSizeAndDepth) {
  EXPECT_EQ(wire::parse_outside(R"({"a": [1, 2]})"), (json{{"a", {1, 2}}}));
  EXPECT_THROW(wire::parse_outside(std::string(1'000'000, '[') + std::string(1'000'000, ']')), wire::OutsideJsonError);
  EXPECT_THROW(wire::parse_outside("{not json"), wire::OutsideJsonError);
  EXPECT_THROW(wire::parse_outside(std::string(2000, ' ') + "1", 1000), wire::OutsideJsonError);
  EXPECT_EQ(wire::parse_outside(std::string(999, ' ') + "1", 1000), json(1));
  // 200,000 distinct keys: read in one pass (this took minutes with a look at every member).
  std::string wide = "{";
  for (int i = 0; i < 200'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += "}";
  EXPECT_EQ(wire::parse_outside(wide).size(), 200'000u);
}

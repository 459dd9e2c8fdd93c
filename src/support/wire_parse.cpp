// The reader for messages on the link. File content crosses as megabytes of base64 inside JSON
// strings, and a general reader that lexes one character at a time spends most of a transfer
// there; this one finds runs of plain characters eight bytes at a time and copies them whole.
// It accepts and rejects what nlohmann's reader does (strict JSON, well-formed UTF-8 only, a
// leading byte order mark skipped, integers typed signed/unsigned the same way, repeated keys
// keeping their first place and their last value), except that it nests at most MAX_DEPTH deep,
// so that a hostile message cannot exhaust the stack. Repeated keys are found through a keyed
// hash once an object grows past a few members, so that an object of many thousand keys costs
// time in proportion to its size, not to its square.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "support/digest64.hpp"
#include "support/outside_json.hpp"
#include "support/utf8.hpp"
#include "support/wire_json.hpp"

namespace tamber::wire {
namespace {

constexpr int MAX_DEPTH = 1000;

inline bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
  }

  bool document(json& out) {
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool value(json& out, int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!word("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!word("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!word("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  // After a member or an item: true with more to come, false at the closing bracket; a syntax
  // error sets `bad`.
  bool more(char closing, bool& bad) {
    skip_space();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      return true;
    }
    if (p_ < end_ && *p_ == closing) ++p_;
    else bad = true;
    return false;
  }

  bool object(json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    out = json::object();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Gathered apart first: the object's own storage holds const keys, so each time it grew it
    // would copy every value (a megabyte string included) instead of moving it.
    std::vector<std::pair<std::string, json>> gathered;
    // Past SMALL members, each key's keyed digest maps to its place (a digest shared by two
    // different keys, which nobody can aim for, falls back to a look at every member).
    constexpr std::size_t SMALL = 16;
    std::unordered_map<std::uint64_t, std::size_t> places;
    auto find = [&](const std::string& key) -> std::pair<std::size_t, std::uint64_t> {
      if (gathered.size() < SMALL) {
        for (std::size_t i = 0; i < gathered.size(); ++i)
          if (gathered[i].first == key) return {i, 0};
        return {gathered.size(), 0};
      }
      if (places.empty())
        for (std::size_t i = 0; i < gathered.size(); ++i) places.emplace(Digest64::of(gathered[i].first), i);
      const std::uint64_t digest = Digest64::of(key);
      const auto hit = places.find(digest);
      if (hit == places.end()) return {gathered.size(), digest};
      if (gathered[hit->second].first == key) return {hit->second, digest};
      for (std::size_t i = 0; i < gathered.size(); ++i)
        if (gathered[i].first == key) return {i, digest};
      return {gathered.size(), digest};
    };
    bool bad = false;
    do {
      skip_space();
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      json item;
      if (!value(item, depth)) return false;
      const auto [at, digest] = find(key);
      if (at < gathered.size()) {
        gathered[at].second = std::move(item);
      } else {
        if (!places.empty()) places.emplace(digest, gathered.size());
        gathered.emplace_back(std::move(key), std::move(item));
      }
    } while (more('}', bad));
    if (bad) return false;
    auto& members = out.get_ref<json::object_t&>();
    members.reserve(gathered.size());
    for (auto& [key, item] : gathered) members.emplace_back(std::move(key), std::move(item));
    return true;
  }

  bool array(json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    bool bad = false;
    do {
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
    } while (more(']', bad));
    return !bad;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      p_ += detail::plain_prefix(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      while (p_ < end_ && plain_ascii(static_cast<unsigned char>(*p_))) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (!(c == '\\' ? escape(out) : multibyte(out))) return false;
    }
  }

  bool hex4(unsigned& unit) {
    if (end_ - p_ < 4) return false;
    const auto r = std::from_chars(p_, p_ + 4, unit, 16);
    if (r.ptr != p_ + 4) return false;  // also refuses a sign, which from_chars would not take anyway
    p_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit = 0;
    if (!hex4(unit)) return false;
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  // One well-formed multi-byte sequence (no overlong forms, surrogates or code points past U+10FFFF).
  bool multibyte(std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const unsigned char lead = s[0];
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < n || s[1] < low || s[1] > high) return false;
    for (std::size_t i = 2; i < n; ++i)
      if (s[i] < 0x80 || s[i] > 0xBF) return false;
    out.append(p_, n);
    p_ += n;
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && digit(*p_)) ++p_;
    return p_ > start;
  }

  bool number(json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ < end_ && *p_ == '0') ++p_;
    else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !digits()) return false;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integral = false;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integral = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (integral) {
      // Integers that do not fit 64 bits are read as floating point, as nlohmann's reader does.
      if (negative) {
        std::int64_t v = 0;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec == std::errc::result_out_of_range) v = std::strtod(std::string(start, p_).c_str(), nullptr);  // 0 or ±inf
    else if (r.ec != std::errc() || r.ptr != p_) return false;
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  }
};

}  // namespace

std::optional<json> parse(std::string_view text) {
  json doc;
  if (!Reader(text).document(doc)) return std::nullopt;
  return doc;
}

json parse_outside(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes)
    throw OutsideJsonError("answer of " + std::to_string(text.size()) + " bytes is over the limit of " + std::to_string(max_bytes));
  auto doc = parse(text);
  if (!doc) throw OutsideJsonError("answer is not JSON (or nests too deep)");
  return std::move(*doc);
}

}  // namespace tamber::wire

#include "support/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "support/base64.hpp"

namespace tamber::jwt {
namespace {

struct Parts {
  std::string header, payload, signature;
};

Parts split(const std::string& token) {
  const auto a = token.find('.');
  const auto b = a == std::string::npos ? a : token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos || token.find('.', b + 1) != std::string::npos)
    throw JwtError("Not enough segments");
  return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

json decode_segment(const std::string& segment, const char* what) {
  auto raw = base64::decode_url(segment);
  if (!raw) throw JwtError(std::string("Invalid ") + what + " padding");
  auto doc = wire::parse(*raw);
  if (!doc || !doc->is_object()) throw JwtError(std::string("Invalid ") + what + " string");
  return *doc;
}

void check_times(const json& payload, std::int64_t now) {
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = payload.find(key);
    if (it == payload.end()) return std::nullopt;
    if (!it->is_number()) throw JwtError(std::string(key) + " must be a number");
    return it->get<double>();
  };
  if (auto exp = number("exp"); exp && static_cast<double>(now) >= *exp) throw JwtError("Signature has expired");
  if (auto nbf = number("nbf"); nbf && static_cast<double>(now) < *nbf) throw JwtError("The token is not yet valid (nbf)");
  number("iat");
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json decode_payload(const std::string& token, bool check_time, std::int64_t now) {
  const Parts parts = split(token);
  decode_segment(parts.header, "header");
  json payload = decode_segment(parts.payload, "payload");
  if (check_time) check_times(payload, now);
  return payload;
}

std::string sign_hs256(const json& payload, const std::string& secret) {
  const std::string header = base64::encode_url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = base64::encode_url(wire::canonical(payload));
  const std::string signing_input = header + "." + body;
  return signing_input + "." + base64::encode_url(hmac(secret, signing_input));
}

json verify_hs256(const std::string& token, const std::string& secret, std::int64_t now) {
  const Parts parts = split(token);
  const json header = decode_segment(parts.header, "header");
  if (header.value("alg", "") != "HS256") throw JwtError("The specified alg value is not allowed");
  const std::string expected = hmac(secret, parts.header + "." + parts.payload);
  auto given = base64::decode_url(parts.signature);
  if (!given || given->size() != expected.size() || CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0)
    throw JwtError("Signature verification failed");
  json payload = decode_segment(parts.payload, "payload");
  check_times(payload, now);
  return payload;
}

}  // namespace tamber::jwt

#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/wire_json.hpp"

namespace tamber::jwt {

struct JwtError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes the payload without checking the signature. With check_time, an "exp" in the past
// or an "nbf" in the future raises JwtError. now: seconds since the epoch.
json decode_payload(const std::string& token, bool check_time, std::int64_t now);

// HS256 signing and verification (the development server issues and checks tokens).
std::string sign_hs256(const json& payload, const std::string& secret);
// The payload when the signature is right and the time claims hold; JwtError otherwise.
json verify_hs256(const std::string& token, const std::string& secret, std::int64_t now);

std::int64_t now_seconds();

}  // namespace tamber::jwt

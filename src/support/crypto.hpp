#pragma once
// Random secrets and the Fernet token format (the local channel's encryption): AES-128-CBC with
// PKCS#7 padding, then HMAC-SHA256 over version, time, IV and ciphertext, all as URL-safe
// base64 with padding. Keys travel as 44 characters of the same base64 (16 bytes for signing,
// then 16 for encryption).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamber::crypto {

// From the operating system's secure source; throws when it has none.
std::string random_bytes(std::size_t count);
// A version 4 UUID in its canonical text, from the secure source: good as a one-time secret.
std::string random_uuid();

class Fernet {
 public:
  static constexpr std::size_t KEY_TEXT_SIZE = 44;
  // A new key as its 44 characters.
  static std::string generate_key();
  // nullopt unless `key_text` is 32 bytes in URL-safe base64.
  static std::optional<Fernet> from_key(std::string_view key_text);

  Fernet(const Fernet&);
  Fernet& operator=(const Fernet&);
  ~Fernet();

  std::string encrypt(std::string_view plaintext) const;
  // With a given time and IV (16 bytes): known-answer tests only.
  std::string encrypt_at(std::string_view plaintext, std::uint64_t unix_time, std::string_view iv) const;
  // The plaintext, or nullopt for anything that is not a token made with this key (bad
  // base64, wrong version, too short, HMAC mismatch, bad padding). No age limit.
  std::optional<std::string> decrypt(std::string_view token) const;

  // The token's length for a plaintext of `size` bytes.
  static std::size_t token_size(std::size_t plaintext_size);

 private:
  Fernet() = default;
  unsigned char signing_[16]{};
  unsigned char encryption_[16]{};
};

}  // namespace tamber::crypto

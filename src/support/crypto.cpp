#include "support/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/base64.hpp"

namespace tamber::crypto {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t MAC = 32;

// Fetched once: an implicit fetch on every message costs more than encrypting a small one.
EVP_CIPHER* aes_128_cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  if (!cipher) throw std::runtime_error("AES-128-CBC is not available");
  return cipher;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("HMAC is not available");
  return mac;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct MacCtx {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac());
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

void sign(const unsigned char* key, const unsigned char* data, std::size_t size, unsigned char* out) {
  MacCtx mac;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  if (!mac.ctx || EVP_MAC_init(mac.ctx, key, 16, params) != 1 || EVP_MAC_update(mac.ctx, data, size) != 1 ||
      EVP_MAC_final(mac.ctx, out, &written, MAC) != 1 || written != MAC)
    throw std::runtime_error("HMAC-SHA256 failed");
}

std::string url_padded(std::string_view data) {
  std::string text = base64::encode(data);
  for (auto& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
  return bytes;
}

std::string random_uuid() {
  auto b = random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  char text[37];
  auto* u = reinterpret_cast<const unsigned char*>(b.data());
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return text;
}

std::string Fernet::generate_key() {
  auto key = random_bytes(32);
  auto text = url_padded(key);
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

std::optional<Fernet> Fernet::from_key(std::string_view key_text) {
  auto raw = base64::decode_url(key_text);
  if (!raw || raw->size() != 32) return std::nullopt;
  Fernet f;
  std::memcpy(f.signing_, raw->data(), 16);
  std::memcpy(f.encryption_, raw->data() + 16, 16);
  OPENSSL_cleanse(raw->data(), raw->size());
  return f;
}

Fernet::Fernet(const Fernet& other) { *this = other; }
Fernet& Fernet::operator=(const Fernet& other) {
  std::memcpy(signing_, other.signing_, 16);
  std::memcpy(encryption_, other.encryption_, 16);
  return *this;
}
Fernet::~Fernet() {
  OPENSSL_cleanse(signing_, sizeof signing_);
  OPENSSL_cleanse(encryption_, sizeof encryption_);
}

std::size_t Fernet::token_size(std::size_t plaintext_size) {
  const std::size_t raw = HEADER + (plaintext_size / 16 + 1) * 16 + MAC;
  return (raw + 2) / 3 * 4;
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return encrypt_at(plaintext, static_cast<std::uint64_t>(now.count()), random_bytes(16));
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t unix_time, std::string_view iv) const {
  if (iv.size() != 16) throw std::invalid_argument("a Fernet IV has 16 bytes");
  std::string raw(HEADER + (plaintext.size() / 16 + 1) * 16 + MAC, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  out[0] = VERSION;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(unix_time >> (56 - 8 * i));
  std::memcpy(out + 9, iv.data(), 16);

  CipherCtx cipher;
  int written = 0, last = 0;
  if (!cipher.ctx ||
      EVP_EncryptInit_ex2(cipher.ctx, aes_128_cbc(), encryption_, out + 9, nullptr) != 1 ||
      EVP_EncryptUpdate(cipher.ctx, out + HEADER, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.ctx, out + HEADER + written, &last) != 1)
    throw std::runtime_error("AES-128-CBC encryption failed");
  const std::size_t signed_size = HEADER + static_cast<std::size_t>(written + last);
  sign(signing_, out, signed_size, out + signed_size);
  return url_padded(raw);
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
  auto raw = base64::decode_url(token);
  // At least one block of ciphertext, and whole blocks.
  if (!raw || raw->size() < HEADER + 16 + MAC || (raw->size() - HEADER - MAC) % 16 != 0) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  if (in[0] != VERSION) return std::nullopt;
  const std::size_t signed_size = raw->size() - MAC;
  unsigned char expected[MAC];
  sign(signing_, in, signed_size, expected);
  if (CRYPTO_memcmp(expected, in + signed_size, MAC) != 0) return std::nullopt;

  const std::size_t ciphertext = signed_size - HEADER;
  std::string plain(ciphertext, '\0');
  CipherCtx cipher;
  int written = 0, last = 0;
  if (!cipher.ctx || EVP_DecryptInit_ex2(cipher.ctx, aes_128_cbc(), encryption_, in + 9, nullptr) != 1 ||
      EVP_DecryptUpdate(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()), &written, in + HEADER,
                        static_cast<int>(ciphertext)) != 1 ||
      EVP_DecryptFinal_ex(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()) + written, &last) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

}  // namespace tamber::crypto

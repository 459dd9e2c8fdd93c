// Fuzz target: what a local peer can put on the service's socket. The bytes arrive cut into
// pieces (the first byte chooses where), go through the frame reader, and every payload is
// tried as plain JSON and as a token of a fixed key. Properties: a payload read back re-frames
// to the same bytes, and whatever the key encrypts it opens again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platforms/secure_ipc.hpp"
#include "support/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  namespace ipc = tamber::platforms::ipc;
  static const auto key = *crypto::Fernet::from_key("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // A small limit, so that refusals are reached as often as frames.
  ipc::FrameDecoder decoder(4096);
  try {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      decoder.feed(bytes.substr(at, piece));
      while (auto payload = decoder.next()) {
        ipc::FrameDecoder again(4096);
        again.feed(ipc::encode_frame(*payload));
        if (again.next() != payload) std::abort();
        (void)ipc::parse_plain(*payload);
        (void)ipc::open_token(key, *payload);
      }
    }
  } catch (const ipc::FrameTooLarge&) {
  }
  const auto opened = key.decrypt(bytes);
  if (key.decrypt(key.encrypt(bytes)) != std::string(bytes)) std::abort();
  if (opened && key.decrypt(key.encrypt(*opened)) != opened) std::abort();
  return 0;
}

// The local channel's costs, each beside its floor measured in the same run:
//   tokens      Fernet encrypt+decrypt (with its base64) of 200 B, 64 KiB and 700 KiB, beside
//               bare AES-128-CBC + HMAC-SHA256 of the same bytes (MB/s of plaintext)
//   round trip  a 200-byte message from the service's server to a user agent in another
//               process and back (p50/p99), beside a bare Unix socket echo of a framed 200 bytes
// Usage: bench_ipc [round_trips=5000]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platforms/posix/unix_secure_ipc.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

using namespace tamber;
namespace ipc = tamber::platforms::ipc;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double mb_per_s(std::size_t bytes, F f) {
  // Enough rounds for about half a second, three times; the best of the three.
  std::size_t rounds = 1;
  for (;;) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) f();
    if (Clock::now() - t0 > std::chrono::milliseconds(100)) break;
    rounds *= 2;
  }
  rounds *= 5;
  double best = 0;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) * static_cast<double>(rounds) / s / 1e6);
  }
  return best;
}

// AES-128-CBC and HMAC-SHA256 over the ciphertext, then the check and the decryption: what a
// token costs without its envelope and base64.
void bare_round(const std::string& plain, std::string& cipher, std::string& back) {
  static const unsigned char key[16] = {1, 2, 3}, mac_key[16] = {4, 5, 6}, iv[16] = {7};
  cipher.resize(plain.size() + 16 + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), key, iv, nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &last);
  const int size = n + last;
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), mac_key, 16, reinterpret_cast<const unsigned char*>(cipher.data()), size,
       reinterpret_cast<unsigned char*>(cipher.data()) + size, &mac_size);
  unsigned char check[32];
  HMAC(EVP_sha256(), mac_key, 16, reinterpret_cast<const unsigned char*>(cipher.data()), size, check, &mac_size);
  back.resize(static_cast<std::size_t>(size));
  EVP_DecryptInit_ex2(ctx, EVP_aes_128_cbc(), key, iv, nullptr);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(back.data()), &n,
                    reinterpret_cast<const unsigned char*>(cipher.data()), size);
  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(back.data()) + n, &last);
  EVP_CIPHER_CTX_free(ctx);
}

void tokens() {
  const auto key = *crypto::Fernet::from_key(crypto::Fernet::generate_key());
  std::printf("%-10s %14s %14s %7s\n", "size", "Fernet MB/s", "bare MB/s", "ratio");
  for (std::size_t size : {std::size_t{200}, std::size_t{64 * 1024}, std::size_t{700 * 1024}}) {
    const std::string plain(size, 'j');
    const double fernet = mb_per_s(size, [&] {
      auto opened = key.decrypt(key.encrypt(plain));
      if (!opened || opened->size() != size) std::abort();
    });
    std::string cipher, back;
    const double bare = mb_per_s(size, [&] { bare_round(plain, cipher, back); });
    std::printf("%-10zu %14.1f %14.1f %7.2f\n", size, fernet, bare, fernet / bare);
  }
}

struct Percentiles {
  double p50, p99;
};
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

json message_of_200_bytes() {
  json m = {{"type", "command"}, {"command", "echo"}, {"data", ""}};
  m["data"] = std::string(200 - wire::dumps(m).size(), 'e');
  return m;
}

// A user agent in a child process that sends back whatever the service sends it.
[[noreturn]] void echo_agent(const std::string& info, const std::string& key) {
  asio::io_context loop;
  auto client = ipc::make_unix_client(loop.get_executor(), "user_agent");
  client->set_message_handler([&](json message) {
    asio::co_spawn(loop, client->send_message(std::move(message)), asio::detached);
  });
  json session = {{"session_id", "bench"}};
  asio::co_spawn(loop, client->connect(info, key, std::move(session)), [&](std::exception_ptr, bool ok) {
    if (!ok) std::_Exit(3);
    asio::co_spawn(loop, client->wait_closed(), [](std::exception_ptr) { std::_Exit(0); });
  });
  loop.run();
  std::_Exit(0);
}

Percentiles ipc_round_trips(int count) {
  asio::io_context loop;
  auto server = ipc::make_unix_server(loop.get_executor(), "bench");
  bool echoed = false;
  const auto info = server->start([&](json) -> awaitable<std::optional<json>> {
    echoed = true;
    co_return std::nullopt;
  });
  const auto key = server->admit_session("bench", ::getuid());
  const pid_t child = ::fork();
  if (child == 0) echo_agent(info, key);
  while (!server->has_client("bench")) loop.run_one_for(std::chrono::seconds(10));
  const auto message = message_of_200_bytes();
  std::vector<double> us;
  for (int i = 0; i < count + 100; ++i) {
    echoed = false;
    const auto t0 = Clock::now();
    server->send_to_session("bench", message);
    while (!echoed) loop.run_one();
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  server->stop();
  loop.run_for(std::chrono::milliseconds(50));
  ::waitpid(child, nullptr, 0);
  return percentiles(us);
}

Percentiles bare_round_trips(int count) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  auto read_all = [](int fd, char* p, std::size_t n) {
    while (n) {
      const auto got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    char frame[204];
    while (read_all(fds[1], frame, sizeof frame))
      if (::write(fds[1], frame, sizeof frame) != sizeof frame) break;
    std::_Exit(0);
  }
  ::close(fds[1]);
  char frame[204] = {0, 0, 0, static_cast<char>(200)};
  std::vector<double> us;
  for (int i = 0; i < count + 100; ++i) {
    const auto t0 = Clock::now();
    if (::write(fds[0], frame, sizeof frame) != sizeof frame || !read_all(fds[0], frame, sizeof frame)) std::abort();
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return percentiles(us);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  log::Settings quiet;
  quiet.level = spdlog::level::warn;
  log::set_up(quiet);
  tokens();
  const auto secure = ipc_round_trips(count);
  const auto bare = bare_round_trips(count);
  std::printf("\nround trip of 200 bytes, %d times (microseconds)\n", count);
  std::printf("%-22s %8s %8s\n", "", "p50", "p99");
  std::printf("%-22s %8.1f %8.1f\n", "secure IPC", secure.p50, secure.p99);
  std::printf("%-22s %8.1f %8.1f\n", "bare Unix socket echo", bare.p50, bare.p99);
  std::printf("%-22s %8.2f %8.2f\n", "ratio", secure.p50 / bare.p50, secure.p99 / bare.p99);
  return 0;
}

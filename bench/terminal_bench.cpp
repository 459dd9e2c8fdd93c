// Terminal figures through the development server and the real agent, each beside a
// reference measured in the same run:
//   keystroke-to-echo latency p50/p99 (send_terminal_input, then get_terminal_output polls until
//   the key shows), with the server's usual poll timeout and with none, against a WebSocket
//   ping/pong on the same connection and a key echoed by a bare pseudo-terminal;
//   output throughput of `cat` of a text file through the terminal path, against the same
//   `cat` read straight from a bare pseudo-terminal.
// Usage: bench_terminal [keystrokes=200] [file_mib=32] [--no-deflate]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono;
using tamber::json;

namespace {

void raw_with_echo(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  t.c_lflag |= ECHO;
  ::tcsetattr(fd, TCSANOW, &t);
}

// A key written to a bare pty's master and read back as its echo: the kernel's floor.
std::pair<double, double> bare_pty_echo_us(int count) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {0, 0};
  raw_with_echo(slave);
  std::vector<double> micros;
  char c = 'a', back = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = steady_clock::now();
    (void)!::write(master, &c, 1);
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 1000);
    (void)!::read(master, &back, 1);
    micros.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    char drain[64];
    pollfd d{slave, POLLIN, 0};
    if (::poll(&d, 1, 0) > 0) (void)!::read(slave, drain, sizeof drain);
  }
  ::close(master);
  ::close(slave);
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// `cat file` on a bare pty, its output read from the master until the end.
double bare_pty_cat_mb_per_s(const std::string& file) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
  raw_with_echo(slave);
  const auto t0 = steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, 1);
    ::close(master);
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::vector<char> buf(65536);
  std::size_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  const double s = duration<double>(steady_clock::now() - t0).count();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return bytes / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 32;
  TempDir dir;
  const std::string file = dir / "text.txt";
  {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 rng(5);
    std::string text;
    text.reserve(mib << 20);
    while (text.size() < (mib << 20)) {
      for (int i = 0; i < 76; ++i) text += alphabet[rng() % 64];
      text += '\n';
    }
    std::ofstream(file, std::ios::binary) << text;
  }

  const auto [echo50, echo99] = bare_pty_echo_us(keys);
  const double bare_cat = bare_pty_cat_mb_per_s(file);
  std::printf("reference: bare pty echo p50 %.1f us  p99 %.1f us; bare pty cat %.1f MB/s\n\n", echo50, echo99, bare_cat);

  DevserverOptions options;
  if (argc > 3 && std::string(argv[3]) == "--no-deflate") options.extra_args = {"--no-deflate"};
  RegisteredAgent agent(options);
  agent.start();
  const std::string path = "/control/agents/" + agent.id + "/bench";
  if (agent.call("create_terminal_session", {"bench", "bash", 200, 50}) != json{{"success", true}}) {
    std::fprintf(stderr, "could not create a terminal\n");
    return 1;
  }
  // The shell settles and prints its prompt; start from an empty buffer.
  std::this_thread::sleep_for(milliseconds(500));
  agent.call("get_terminal_output", {"bench", 0});

  auto ping = agent.server.control("POST", path, json{{"kind", "ping"}, {"count", keys}}, 600);
  std::printf("reference: WebSocket ping/pong  p50 %.0f us  p99 %.0f us\n\n", ping.value("p50_us", 0.0), ping.value("p99_us", 0.0));
  for (double timeout : {0.1, 0.0}) {
    auto k = agent.server.control("POST", path, json{{"kind", "keystrokes"}, {"terminal_id", "bench"}, {"count", keys}, {"timeout", timeout}}, 600);
    std::printf("keystroke to echo (get_terminal_output timeout %.1f)  p50 %.0f us  p99 %.0f us  (n=%d)\n", timeout,
                k.value("p50_us", 0.0), k.value("p99_us", 0.0), keys);
  }
  agent.call("send_terminal_input", {"bench", "\x15"});  // clear the typed line (Ctrl-U)
  std::this_thread::sleep_for(milliseconds(200));
  agent.call("get_terminal_output", {"bench", 0});
  auto cat = agent.server.control("POST", path, json{{"kind", "terminal_cat"}, {"terminal_id", "bench"}, {"path", file}, {"timeout", 0}}, 600);
  const double through = cat.value("mb_per_s", 0.0);
  const double delivered = cat.value("bytes", 0.0) / static_cast<double>(mib << 20);
  std::printf("cat of %zu MiB through the terminal  %.1f MB/s  (%.2f of bare pty; %.0f%% of the text delivered)\n", mib,
              through, bare_cat > 0 ? through / bare_cat : 0.0, delivered * 100);
  agent.call("terminate_terminal_session", {"bench"});
  return 0;
}

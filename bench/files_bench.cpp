// File transfer and small-call figures through the development server and the real agent,
// each beside a reference measured in the same run:
//   chunked download / upload throughput (MB/s of file content, median of three runs), with and
//   without permessage-deflate, against curl fetching the same file from a local HTTP server (the
//   download also with two chunks asked for at once, as a server may do: chunks stand alone);
//   get_file_info round trip p50/p99 over 2,000 calls, against a WebSocket ping/pong on the
//   same connection (the transport's floor).
// Usage: bench_files [size_mib=64] [calls=2000]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "support/harness.hpp"
#include "platforms/process.hpp"

using namespace tamber::testing;
using namespace std::chrono;
using tamber::json;

namespace {

double curl_mb_per_s(const std::string& url, std::size_t bytes) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = steady_clock::now();
    auto done = tamber::subprocess::run({"curl", "-sf", "-o", "/dev/null", url}, {.timeout = minutes(5)});
    if (done.exit_code != 0) return 0;
    runs.push_back(bytes / duration<double>(steady_clock::now() - t0).count() / 1e6);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::stoul(argv[1]) : 64) << 20;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  {
    std::string bytes(size, '\0');
    std::mt19937_64 rng(3);
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(data + "/big.bin", std::ios::binary) << bytes;
  }

  // Reference: the same file over plain HTTP from a local server.
  const unsigned short ref_port = 18000 + static_cast<unsigned short>(::getpid() % 1000);
  ChildProcess http({"/usr/bin/python3", "-m", "http.server", std::to_string(ref_port), "--bind", "127.0.0.1", "--directory", data},
                    {}, dir / "http.log");
  std::this_thread::sleep_for(milliseconds(700));
  const double reference = curl_mb_per_s("http://127.0.0.1:" + std::to_string(ref_port) + "/big.bin", size);
  http.signal(SIGTERM);
  std::printf("reference: curl from python3 -m http.server: %.1f MB/s (median of 3)\n\n", reference);

  for (bool deflate : {true, false}) {
    TempDir run;
    DevserverOptions options;
    // The server keeps no record of the replies it waited for, in memory or in a file: a real
    // server does not archive every message, and the archive's page faults and writes (the
    // whole text of every message once more) would be measured instead of the transfer.
    options.extra_args = {"--forget-answered"};
    options.record = false;
    if (!deflate) options.extra_args.push_back("--no-deflate");
    Devserver server(run, options);
    const std::string conf = run / "conf";
    server.provision(conf);
    auto agent = start_agent(conf, run / "agent.log", {"--cli"});
    const std::string id = server.messages("register", 1, 30)[0]["agent_id"];
    const std::string path = "/control/agents/" + id + "/bench";
    // Each transfer figure is the median of three runs, as the reference's is.
    const auto median_mb_per_s = [&](const json& request) {
      std::vector<double> runs;
      for (int i = 0; i < 3; ++i) runs.push_back(server.control("POST", path, request, 600).value("mb_per_s", 0.0));
      std::sort(runs.begin(), runs.end());
      return runs[1];
    };
    const double d = median_mb_per_s(json{{"kind", "download"}, {"path", data + "/big.bin"}});
    const double d2 = median_mb_per_s(json{{"kind", "download"}, {"path", data + "/big.bin"}, {"window", 2}});
    const double u = median_mb_per_s(json{{"kind", "upload"}, {"path", run / "up.bin"}, {"size", size}});
    auto rt = server.control("POST", path, json{{"kind", "roundtrip"}, {"count", calls}, {"function", "get_file_info"}, {"args", {"/"}}}, 600);
    auto ping = server.control("POST", path, json{{"kind", "ping"}, {"count", calls}}, 600);
    std::printf("permessage-deflate %s:\n", deflate ? "negotiated" : "refused");
    std::printf("  chunked download  %7.1f MB/s  (%.2f of reference)\n", d, d / reference);
    std::printf("    two chunks asked at once  %7.1f MB/s  (%.2f of reference)\n", d2, d2 / reference);
    std::printf("  chunked upload    %7.1f MB/s  (%.2f of reference)\n", u, u / reference);
    std::printf("  get_file_info round trip  p50 %.0f us  p99 %.0f us  (n=%d)\n", rt.value("p50_us", 0.0), rt.value("p99_us", 0.0), calls);
    std::printf("  reference ping/pong       p50 %.0f us  p99 %.0f us\n\n", ping.value("p50_us", 0.0), ping.value("p99_us", 0.0));
    agent->signal(SIGTERM);
    agent->wait(seconds(10));
  }
  return 0;
}

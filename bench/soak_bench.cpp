// A long mixed workload against one real agent: small calls, chunked downloads, scripts and
// restarts of the server, spread evenly over the run. Reports the agent's RSS, open descriptors
// and threads at the start and the end (growth beyond caches is a leak), and whether every call
// was answered.
// Usage: bench_soak [minutes=30] [small_calls=10000] [downloads=200] [scripts=50] [restarts=50]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/base64.hpp"
#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono;
using tamber::json;

namespace {

struct Footprint {
  long rss_kib = 0;
  std::size_t fds = 0, threads = 0;
};

Footprint footprint(pid_t pid) {
  Footprint f;
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) (void)e, ++f.fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) (void)e, ++f.threads;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
  const int small = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int downloads = argc > 3 ? std::atoi(argv[3]) : 200;
  const int scripts = argc > 4 ? std::atoi(argv[4]) : 50;
  const int restarts = argc > 5 ? std::atoi(argv[5]) : 50;
  DevserverOptions options;
  options.record = false;
  options.extra_args = {"--forget-answered"};
  RegisteredAgent agent(options);
  agent.start();
  const std::string file = agent.dir / "payload.bin";
  std::string payload(4u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 24);
  write_file(file, payload);

  long answered = 0, failed = 0;
  auto ok = [&](bool good, const char* what) {
    if (good) ++answered;
    else {
      ++failed;
      std::fprintf(stderr, "not answered: %s\n", what);
    }
  };
  auto small_call = [&] { ok(agent.call("get_file_info", {"/"}, nullptr, 30).value("success", false), "get_file_info"); };
  auto download = [&] {
    const json started = agent.call("start_chunked_download", {file, 512u << 10}, nullptr, 30);
    if (started.value("success", false) != true) return ok(false, "start_chunked_download");
    std::string got;
    for (long long k = 0; k < started["total_chunks"].get<long long>(); ++k) {
      const json chunk = agent.call("get_download_chunk", {started["session_id"], k}, nullptr, 30);
      if (auto bytes = tamber::base64::decode(chunk.value("chunk_data", std::string()))) got += *bytes;
    }
    agent.call("finalize_chunked_download", {started["session_id"]}, nullptr, 30);
    ok(got == payload, "download");
  };
  auto script = [&] { ok(agent.call("run_bash_script", {"echo soak"}, nullptr, 60).value("stdout", "") == "soak\n", "script"); };
  auto restart = [&] {
    agent.server.stop();
    agent.server.start();
    ok(agent.server.messages("register", 1, 60).size() == 1, "register after a server restart");
  };

  // Warm up (caches, pools, the first of each kind), then the starting footprint.
  small_call();
  download();
  script();
  answered = 0;
  const Footprint start = footprint(agent.agent->pid());
  const int events = small + downloads + scripts + restarts;
  const auto t0 = steady_clock::now();
  const auto slot = duration<double>(minutes * 60.0 / events);
  int done_small = 0, done_downloads = 0, done_scripts = 0, done_restarts = 0;
  for (int e = 0; e < events; ++e) {
    // Each kind is spread evenly: the one furthest behind its share goes next.
    const double at = static_cast<double>(e + 1) / events;
    if (done_restarts < restarts && done_restarts < at * restarts) restart(), ++done_restarts;
    else if (done_scripts < scripts && done_scripts < at * scripts) script(), ++done_scripts;
    else if (done_downloads < downloads && done_downloads < at * downloads) download(), ++done_downloads;
    else small_call(), ++done_small;
    std::this_thread::sleep_until(t0 + duration_cast<steady_clock::duration>(slot * (e + 1)));
  }
  const double took = duration<double>(steady_clock::now() - t0).count();
  const Footprint end = footprint(agent.agent->pid());
  std::printf("soak: %.1f min, %d small calls, %d downloads of 4 MiB, %d scripts, %d server restarts\n", took / 60, done_small,
              done_downloads, done_scripts, done_restarts);
  std::printf("answered %ld of %d (%ld not)\n", answered, events, failed);
  std::printf("%-10s %10s %10s\n", "", "start", "end");
  std::printf("%-10s %10ld %10ld\n", "RSS KiB", start.rss_kib, end.rss_kib);
  std::printf("%-10s %10zu %10zu\n", "open fds", start.fds, end.fds);
  std::printf("%-10s %10zu %10zu\n", "threads", start.threads, end.threads);
  return failed == 0 ? 0 : 1;
}

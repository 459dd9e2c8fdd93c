// End-to-end figures of the server link on loopback, with the real binaries:
//   connect-to-registered latency (agent start with a stored token -> register recorded),
//   reconnect time after a server restart, the run time of the link's first 20 s after that, and
//   RSS/CPU of the connected agent at rest after them (also the run time of each of its threads,
//   from the scheduler's own count).
// Usage: bench_server_link [runs=10] [idle_seconds=60] [ws|tls] [agent binary]
//   tls: the link is wss:// with a test CA, as a deployed agent's is (the idle figures then include
//   the record layer's own code and memory).
//   agent binary: another build of the agent to measure (the package's stripped release binary);
//   the one built beside this benchmark by default.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <iostream>
#include <sstream>
#include <thread>

#include "page_cache.hpp"
#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono;

namespace {

// The link's start is over by then (the release of start-up's memory waits for 10 quiet seconds).
constexpr int SETTLE_SECONDS = 20;

double ms_since(steady_clock::time_point t) { return duration<double, std::milli>(steady_clock::now() - t).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-40s n=%zu  min %.1f  median %.1f  max %.1f ms\n", what, v.size(), v.front(), v[v.size() / 2], v.back());
}

struct ProcStat {
  long rss_kib = 0;
  double cpu_seconds = 0;
};
ProcStat proc_stat(pid_t pid) {
  ProcStat s;
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return s;
}

// Nanoseconds each thread has run (the scheduler's own count, not clock ticks), by thread name.
std::map<std::string, long long> thread_runtimes(pid_t pid) {
  std::map<std::string, long long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    try {
      std::string name = read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out[name + " (" + task.path().filename().string() + ")"] = std::stoll(read_file(task.path() / "schedstat"));
    } catch (const std::exception&) {
      // a thread that ended meanwhile
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 60;
  const bool tls = argc > 3 && std::string(argv[3]) == "tls";
  TempDir dir;
  const std::string conf = dir / "conf";
  DevserverOptions options;
  std::map<std::string, std::string> env;
  if (tls) {
    const TestCa ca = make_test_ca(dir.path());
    options.extra_args = {"--cert", ca.server_cert, "--key", ca.server_key};
    ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);  // this process's own calls to the server
    env["SSL_CERT_FILE"] = ca.ca_cert;
  }
  Devserver server(dir, options);
  server.provision(conf);
  // Made absolute: the agent runs in its configuration directory.
  const std::string binary = argc > 4 ? std::filesystem::absolute(argv[4]).string() : AGENT_BINARY;
  const auto start_agent = [&](const std::string& log) {
    env["CONFIG_DIR"] = conf;
    return std::make_unique<ChildProcess>(std::vector<std::string>{binary, "--cli"}, env, log, conf);
  };
  {  // first registration, so later starts use the stored token
    auto agent = start_agent(dir / "first.log");
    server.messages("register", 1, 30);
    agent->signal(SIGTERM);
    agent->wait(10s);
  }
  std::vector<double> connect;
  for (int i = 0; i < runs; ++i) {
    const std::size_t before = server.messages("register").size();
    const auto t0 = steady_clock::now();
    auto agent = start_agent(dir / "run.log");
    server.messages("register", before + 1, 30);
    connect.push_back(ms_since(t0));
    agent->signal(SIGTERM);
    agent->wait(10s);
  }
  report("start to register recorded", connect);

  std::vector<double> reconnect;
  tamber::bench::read_from_disk_next(binary);  // the agent measured at rest starts as a deployed one does
  auto agent = start_agent(dir / "long.log");
  server.messages("register", 1, 30);
  for (int i = 0; i < std::max(3, runs / 2); ++i) {
    server.stop();
    const auto t0 = steady_clock::now();
    server.start();
    server.messages("register", 1, 60);  // a restarted server has an empty record
    reconnect.push_back(ms_since(t0));
  }
  report("server restart to register recorded", reconnect);

  // Two windows: the link's first seconds after the reconnect (its start settling: the first
  // ping and sample, start-up's pages given back), then the agent at rest.
  const auto total_run_ns = [](const auto& from, const auto& to) {
    long long ns = 0;
    for (const auto& [name, n] : to) ns += n - (from.contains(name) ? from.at(name) : 0);
    return ns;
  };
  const auto settle_from = thread_runtimes(agent->pid());
  std::this_thread::sleep_for(seconds(SETTLE_SECONDS));
  const auto before = proc_stat(agent->pid());
  const auto threads_before = thread_runtimes(agent->pid());
  std::printf("first %d s after the reconnect: RSS %ld KiB, run time %.1f ms\n", SETTLE_SECONDS, before.rss_kib,
              static_cast<double>(total_run_ns(settle_from, threads_before)) / 1e6);
  std::this_thread::sleep_for(seconds(idle));
  const auto after = proc_stat(agent->pid());
  const auto threads_after = thread_runtimes(agent->pid());
  const long long run_ns = total_run_ns(threads_before, threads_after);
  std::printf("idle connected agent (%s) over %d s: RSS %ld KiB, CPU %.2f s (%.3f%%), run time %.1f ms (%.4f%%)\n", tls ? "wss" : "ws", idle,
              after.rss_kib, after.cpu_seconds - before.cpu_seconds, 100.0 * (after.cpu_seconds - before.cpu_seconds) / idle,
              static_cast<double>(run_ns) / 1e6, static_cast<double>(run_ns) / 1e7 / idle);
  for (const auto& [name, ns] : threads_after)
    std::printf("  thread %-28s %8.2f ms\n", name.c_str(),
                static_cast<double>(ns - (threads_before.contains(name) ? threads_before.at(name) : 0)) / 1e6);
  agent->signal(SIGTERM);
  agent->wait(10s);
  return 0;
}

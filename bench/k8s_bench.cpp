// k8s_discover of a synthetic cluster (N namespaces, pods, services, config maps) served by the
// fake API server, through the development server and the real agent: wall time, the agent's
// peak RSS, the reply's size and its number of chunks.
// Usage: bench_k8s [namespaces=50] [pods=5000] [services=1000] [configmaps=1500] [rounds=3] [rest=0] [agent binary] [small|full]
//   rest: seconds the agent is left connected and idle before the first discovery, as a deployed
//   agent is when it is asked (its start-up's pages are then given back).
//   agent binary: another build of the agent to measure (the package's, or an older one); the
//   development build's by default or when given as "-".
//   small|full: pods of about 330 bytes (the default), or pods as a cluster lists them, with
//   managed fields, probes, environment and statuses (about 5.5 KB each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "page_cache.hpp"
#include "support/fake_k8s.hpp"
#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono;
using tamber::json;

namespace {

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}
long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// User and system CPU seconds the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i >= 14) ticks += std::stol(f);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  const int namespaces = arg(1, 50), pods = arg(2, 5000), services = arg(3, 1000), configmaps = arg(4, 1500), rounds = std::max(1, arg(5, 3)), rest = arg(6, 0);
  TempDir dir;
  const bool full_pods = argc > 8 && std::string_view(argv[8]) == "full";
  FakeApiServer api(dir, FakeCluster::synthetic(namespaces, pods, services, configmaps, full_pods));
  RegisteredAgent agent;
  if (argc > 7 && std::string_view(argv[7]) != "-") agent.binary = std::filesystem::absolute(argv[7]).string();  // the agent runs in its configuration directory
  tamber::bench::read_from_disk_next(agent.binary);  // as a deployed agent starts
  agent.start();
  std::this_thread::sleep_for(seconds(rest));
  const long rss_idle = peak_rss_kib(agent.agent->pid());
  const long rss_rested = rss_kib(agent.agent->pid());
  std::vector<double> times, at_server, agent_cpu;
  std::size_t replies = 0, dependencies = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = steady_clock::now();
    const auto sent = system_clock::now();
    const double cpu0 = cpu_seconds(agent.agent->pid());
    // A long limit: at 50,000 pods the development server may still be writing out the last reply.
    agent.server.send(agent.id, {{"type", "k8s_discover"}, {"kubeconfig_content", api.kubeconfig()}}, "", 600);
    // Only the new reply comes back (skip): the earlier ones are not copied out again.
    auto got = agent.server.control("GET", "/control/messages?type=set_k8s_discover_result&count=1&timeout=600&skip=" +
                                               std::to_string(replies++), nullptr, 600);
    times.push_back(duration<double>(steady_clock::now() - t0).count());
    agent_cpu.push_back(cpu_seconds(agent.agent->pid()) - cpu0);
    const auto received = system_clock::time_point(milliseconds(got.back()["time_ms"].get<long long>()));
    at_server.push_back(duration<double>(received - sent).count());
    const json& last = got.back()["message"];
    if (last.contains("error")) {
      std::printf("discovery failed: %s\n", last["error"].dump().c_str());
      return 1;
    }
    dependencies = last["result"]["dependencies"].size();
  }
  // Counted once at the end: listing every chunk is heavy work for the development server,
  // which must keep answering the agent's pings meanwhile.
  const std::size_t chunks = agent.server.messages("k8s_chunk", 0, 600).size() / static_cast<std::size_t>(rounds);
  std::sort(times.begin(), times.end());
  std::sort(agent_cpu.begin(), agent_cpu.end());
  std::sort(at_server.begin(), at_server.end());
  const json sample = agent.server.control("GET", "/control/messages?type=set_k8s_discover_result&count=1&timeout=600&skip=" +
                                                 std::to_string(replies - 1), nullptr, 600).back()["message"];
  const std::size_t reply_bytes = tamber::wire::dumps(json{{"type", "set_k8s_discover_result"}, {"result", sample["result"]}}).size();
  std::printf("k8s_discover of %d namespaces, %d %s pods, %d services, %d config maps: median %.2f s over %d runs\n", namespaces, pods,
              full_pods ? "full" : "small", services, configmaps, times[times.size() / 2], rounds);
  // Until the development server had read the whole reply (its receive time): without the
  // benchmark's own fetch of the recorded reply.
  std::printf("request to the whole reply at the server: median %.2f s\n", at_server[at_server.size() / 2]);
  // The rest of the wall time is the fake API server's and the development server's (they share
  // this machine's cores with the agent).
  std::printf("agent CPU per discovery: median %.2f s\n", agent_cpu[agent_cpu.size() / 2]);
  std::printf("reply %zu bytes in %zu chunks (+ the closing message), %zu dependency records\n", reply_bytes, chunks, dependencies);
  std::printf("agent peak RSS %ld KiB (%ld KiB before the first discovery; RSS %ld KiB then, after %d s at rest)\n",
              peak_rss_kib(agent.agent->pid()), rss_idle, rss_rested, rest);
  return 0;
}

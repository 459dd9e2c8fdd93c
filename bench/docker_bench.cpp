// docker_discover over N containers (half running, half exited) of a dockerd of our own,
// through the development server and the real agent, beside the docker client doing the same
// reading: `docker ps -a` followed by `docker inspect` of each container, in the same run.
// Usage: bench_docker [containers=50] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "support/docker_daemon.hpp"
#include "support/harness.hpp"
#include "timing.hpp"

using namespace tamber::testing;
using namespace std::chrono;
using tamber::json;
using tamber::bench::median;
using tamber::bench::time_s;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (auto why = DockerDaemon::unavailable(); !why.empty()) {
    std::printf("SKIPPED: %s\n", why.c_str());
    return 0;
  }
  TempDir dir;
  DockerDaemon daemon(dir);
  for (int i = 0; i < count; ++i) {
    if (i % 2 == 0) daemon.docker({"run", "-d", "--network", "none", DockerDaemon::IMAGE, "sleep", "3600"});
    else daemon.docker({"create", "--network", "none", DockerDaemon::IMAGE, "true"});
  }
  RegisteredAgent agent;
  agent.start();
  std::size_t replies = 0, listed = 0, size = 0;
  auto discover = [&] {
    agent.server.send(agent.id, {{"type", "docker_discover"}, {"docker_host", daemon.host()}});
    auto got = agent.server.messages("set_docker_discover_result", ++replies, 300);
    const json& last = got.back()["message"];
    listed = last["result"]["resources"]["containers"].size();
    size = tamber::wire::dumps(last).size();
  };
  auto cli = [&] {
    std::istringstream ids(daemon.docker({"ps", "-aq", "--no-trunc"}));
    for (std::string id; ids >> id;) daemon.docker({"inspect", id});
  };
  std::vector<double> agent_s, cli_s;
  for (int i = 0; i < rounds; ++i) {
    agent_s.push_back(time_s(discover));
    cli_s.push_back(time_s(cli));
  }
  std::printf("docker_discover, %d containers (%d running; %zu listed, reply %zu bytes): median %.2f s over %d runs\n", count,
              (count + 1) / 2, listed, size, median(agent_s), rounds);
  std::printf("docker ps -a + docker inspect of each: median %.2f s   ratio agent/cli %.2f\n", median(cli_s),
              median(agent_s) / median(cli_s));
  std::printf("(the agent also reads one statistics sample per running container, which the daemon takes about a second to make)\n");
  return 0;
}

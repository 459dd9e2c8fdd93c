// User agents, with the session set-up of the end-to-end tests (a user made for the run, a
// stand-in loginctl), root only:
//   start     from "session monitoring started" to the user agent registered on the local
//             channel (the launch, the bootstrap, the registration), median of RUNS service starts
//   script    run_bash_script of `true` through the user agent, beside the same call run by
//             the service itself (median ms of CALLS calls each)
//   idle      the idle user agent's RSS and CPU share over IDLE_SECONDS
// Usage: bench_user_agents [runs=10] [calls=20] [idle_seconds=600]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/user_session.hpp"
#include "timing.hpp"

using namespace tamber;
using namespace tamber::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Resident memory (kB) and CPU ticks of a process.
std::pair<long, long> rss_and_ticks(int pid) {
  long rss = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return {rss, ticks};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 20;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 600;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_user_agents needs root (it makes a user)\n");
    return 2;
  }
  TestUser user;
  if (!user.created) return 2;
  RegisteredAgent a;
  const auto env = service_environment(a, user);

  std::vector<double> start_ms;
  for (int r = 0; r < runs; ++r) {
    // The first start provisions and registers; later ones start the same agent again.
    if (r == 0) a.start({"--debug"}, env);
    else a.agent = start_agent(a.conf, a.dir / "agent.log", {"--debug"}, env);
    Clock::time_point monitoring{}, registered{};
    eventually(
        [&] {
          const auto log = a.agent->log();
          // The log grows across starts: this start's lines are the (r+1)-th of their kind.
          const auto want = static_cast<std::size_t>(r + 1);
          if (monitoring == Clock::time_point{} && count_of(log, "Started session monitoring") >= want)
            monitoring = Clock::now();
          if (count_of(log, "Registered client session: 77") >= want) registered = Clock::now();
          return registered != Clock::time_point{};
        },
        std::chrono::seconds(30), std::chrono::milliseconds(2));
    if (registered == Clock::time_point{}) {
      std::fprintf(stderr, "no user agent registered:\n%s\n", a.agent->log().c_str());
      return 1;
    }
    start_ms.push_back(std::chrono::duration<double, std::milli>(registered - monitoring).count());
    if (r + 1 < runs) {
      a.agent->signal(SIGTERM);
      a.agent->wait(std::chrono::seconds(20));
      eventually([&] { return user_agents_of(user.account.credentials.uid).empty(); }, std::chrono::seconds(10));
    }
  }

  std::vector<double> through_agent, by_service;
  for (int i = 0; i < calls; ++i) {
    through_agent.push_back(bench::time_ms([&] { a.call("run_bash_script", json{{"script", "true"}, {"user_session_id", SESSION}}); }));
    by_service.push_back(bench::time_ms([&] { a.call("run_bash_script", json{{"script", "true"}}); }));
  }

  const auto agents = user_agents_of(user.account.credentials.uid);
  if (agents.size() != 1) return 1;
  const int pid = agents[0].pid;
  const auto [rss0, ticks0] = rss_and_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const auto [rss1, ticks1] = rss_and_ticks(pid);
  const double cpu = 100.0 * static_cast<double>(ticks1 - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_seconds;

  std::printf("session monitoring -> user agent registered: median %.1f ms over %d starts (min %.1f, max %.1f)\n",
              bench::median(start_ms), runs, *std::min_element(start_ms.begin(), start_ms.end()),
              *std::max_element(start_ms.begin(), start_ms.end()));
  std::printf("run_bash_script true: through the user agent %.1f ms, by the service %.1f ms (medians of %d; ratio %.2f)\n",
              bench::median(through_agent), bench::median(by_service), calls,
              bench::median(through_agent) / bench::median(by_service));
  std::printf("idle user agent over %d s: RSS %ld kB at start, %ld kB at end; CPU %.4f %% of a core\n", idle_seconds, rss0,
              rss1, cpu);
  return 0;
}

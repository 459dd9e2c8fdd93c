// Resource command figures through the development server and the real agent, each beside a
// reference measured in the same run:
//   get_installed_applications cold (first request), cached, and forced, against `dpkg -l`;
//   get_running_processes (show_all) with N extra sleeping processes, against `ps aux`;
//   get_system_assets wall time; check_available_updates cold and cached (apt: includes
//   `apt update` against the configured sources).
//   The listing samples CPU for 1.1 s by design; the figure past that is the agent's own cost.
// Usage: bench_resource_command [extra_processes=2000] [rounds=5]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "support/harness.hpp"
#include "timing.hpp"
#include "platforms/process.hpp"

using namespace tamber::testing;
using namespace std::chrono;
using tamber::json;
using tamber::bench::median;
using tamber::bench::time_ms;

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  RegisteredAgent agent;
  agent.start();
  int serial = 0;
  std::size_t listed = 0;
  auto request = [&](const std::string& command, json params) {
    json m = {{"type", "execute_resource_command"}, {"connector_type", "agent"}, {"resource_id", "bench"},
              {"command_id", command}, {"parameters", std::move(params)}, {"request_id", "b" + std::to_string(++serial)}};
    auto r = agent.server.send(agent.id, m, "request_id", 300);
    const json result = r["reply"]["result"];
    listed = result.contains("applications") ? result["applications"].size()
             : result.contains("processes")  ? result["processes"].size()
             : result.contains("updates")    ? result["updates"].size()
                                             : 0;
  };

  std::vector<double> dpkg;
  for (int i = 0; i < rounds; ++i) dpkg.push_back(time_ms([] { tamber::subprocess::run({"dpkg", "-l"}); }));
  const double cold = time_ms([&] { request("get_installed_applications", json::object()); });
  const std::size_t apps = listed;
  std::vector<double> cached, forced;
  for (int i = 0; i < rounds * 4; ++i) cached.push_back(time_ms([&] { request("get_installed_applications", json::object()); }));
  for (int i = 0; i < rounds; ++i) forced.push_back(time_ms([&] { request("get_installed_applications", {{"force_refresh", true}}); }));
  std::printf("reference: dpkg -l  %.1f ms (median of %d)\n", median(dpkg), rounds);
  std::printf("get_installed_applications (%zu packages): cold %.1f ms, cached %.2f ms (median of %d), forced %.1f ms (median of %d)\n\n",
              apps, cold, median(cached), rounds * 4, median(forced), rounds);

  const double assets = time_ms([&] { request("get_system_assets", json::object()); });
  std::printf("get_system_assets: %.1f ms (two 1 s CPU samples by design)\n", assets);
  const double check_cold = time_ms([&] { request("check_available_updates", json::object()); });
  std::vector<double> check_cached;
  for (int i = 0; i < rounds * 4; ++i) check_cached.push_back(time_ms([&] { request("check_available_updates", json::object()); }));
  std::printf("check_available_updates (%zu updates): cold %.1f ms, cached %.2f ms (median of %d)\n\n", listed, check_cold,
              median(check_cached), rounds * 4);

  std::vector<pid_t> sleepers;
  for (int i = 0; i < extra; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "900", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  std::vector<double> ps, listing;
  for (int i = 0; i < rounds; ++i) ps.push_back(time_ms([] { tamber::subprocess::run({"ps", "aux"}); }));
  for (int i = 0; i < rounds; ++i) listing.push_back(time_ms([&] { request("get_running_processes", {{"show_all", true}}); }));
  std::printf("reference: ps aux  %.1f ms (median of %d)\n", median(ps), rounds);
  std::printf("get_running_processes show_all with %d extra sleepers (%zu listed): %.1f ms (median of %d), %.1f ms past the 1.1 s sampling\n",
              extra, listed, median(listing), rounds, median(listing) - 1100.0);
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
  return 0;
}

// Network discovery over a fake LAN (a /24 of network namespaces with five live devices: a
// web page, a TLS page, two open ports, one that answers only ICMP, one more web device),
// through the development server and the real agent in the scanning namespace, beside
// `nmap -sn` (and `nmap -sn -n`, without its name lookups) over the same network in the
// same run.
// Usage: bench_net_discover [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "support/fake_lan.hpp"
#include "support/harness.hpp"
#include "timing.hpp"
#include "platforms/process.hpp"

using namespace tamber::testing;
using namespace std::chrono;
using tamber::json;
using tamber::bench::median;
using tamber::bench::time_s;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto why = FakeLan::unavailable(); !why.empty()) {
    std::printf("SKIPPED: %s\n", why.c_str());
    return 0;
  }
  const auto nmap = tamber::subprocess::which("nmap");
  TempDir files;
  FakeLan lan(files);
  write_file(files / "page.html", "<html><head><title>Printer</title></head></html>");
  const std::string cert = files / "self.pem", key = files / "self.key";
  tamber::subprocess::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                           "2", "-subj", "/CN=device"},
                          {.timeout = seconds(60)});
  lan.serve(1, {"80:http:" + files / "page.html"});
  lan.serve(2, {"443:https:" + cert + ":" + key + ":" + files / "page.html"});
  lan.serve(3, {"3389", "8080"});
  lan.serve(5, {"80:http:" + files / "page.html", "22"});

  InNetworkNamespace inside(lan.scan_namespace());
  RegisteredAgent agent;
  agent.start();
  std::size_t replies = 0, devices = 0;
  auto discover = [&] {
    agent.server.send(agent.id, {{"type", "net_discover"}});
    auto got = agent.server.messages("set_net_discover_result", ++replies, 120);
    devices = got.back()["message"]["result"].size();
  };
  discover();  // first run: loads the vendor table, starts the pools
  std::vector<double> agent_s, nmap_s, nmap_n_s;
  for (int i = 0; i < rounds; ++i) {
    agent_s.push_back(time_s(discover));
    if (nmap) {
      nmap_s.push_back(time_s([&] { tamber::subprocess::run({*nmap, "-sn", "10.77.0.0/24"}, {.timeout = seconds(300)}); }));
      nmap_n_s.push_back(time_s([&] { tamber::subprocess::run({*nmap, "-sn", "-n", "10.77.0.0/24"}, {.timeout = seconds(300)}); }));
    }
  }
  std::printf("net_discover of 10.77.0.0/24 (%zu devices reported): median %.2f s over %d runs\n", devices, median(agent_s),
              rounds);
  if (!nmap) {
    std::printf("nmap: not installed, no reference\n");
    return 0;
  }
  std::printf("nmap -sn:    median %.2f s   ratio agent/nmap %.2f\n", median(nmap_s), median(agent_s) / median(nmap_s));
  std::printf("nmap -sn -n: median %.2f s   ratio agent/nmap %.2f\n", median(nmap_n_s), median(agent_s) / median(nmap_n_s));
  return 0;
}

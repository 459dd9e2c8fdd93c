#include "support/fake_lan.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platforms/process.hpp"

namespace tamber::testing {

namespace {

using namespace std::chrono_literals;

const std::string SCRIPT = std::string(TESTS_SOURCE_DIR) + "/e2e/fixtures/fake_lan.sh";

void lan(const std::string& command, const std::string& name) {
  auto done = subprocess::run({"/bin/sh", SCRIPT, command, name}, {.timeout = 60s});
  if (done.exit_code != 0) throw std::runtime_error("fake_lan.sh " + command + " failed: " + done.err);
}

}  // namespace

std::string FakeLan::unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!subprocess::which("ip")) return "no ip program (iproute2)";
  static const std::string probe = [] {
    const std::string name = "tlprobe" + std::to_string(::getpid());
    try {
      auto made = subprocess::run({"ip", "netns", "add", name}, {.timeout = 10s});
      subprocess::run({"ip", "netns", "del", name}, {.timeout = 10s});
      return made.exit_code == 0 ? std::string() : "ip netns add failed: " + made.err;
    } catch (const std::exception& e) {
      return std::string("ip netns add failed: ") + e.what();
    }
  }();
  return probe;
}

FakeLan::FakeLan(const TempDir& dir) : dir_(dir) {
  static std::atomic<int> serial{0};
  name_ = "tl" + std::to_string(::getpid()) + "n" + std::to_string(serial++);
  lan("up", name_);
}

FakeLan::~FakeLan() {
  servers_.clear();
  try {
    lan("down", name_);
  } catch (const std::exception&) {
  }
}

void FakeLan::serve(int device, const std::vector<std::string>& specs) {
  const std::string tag = "d" + std::to_string(device);
  const std::string ready = dir_ / (tag + ".ready");
  static const std::string ip = subprocess::which("ip").value_or("/usr/sbin/ip");
  std::vector<std::string> argv = {ip, "netns", "exec", name_ + "-" + tag, "/usr/bin/python3",
                                   std::string(TESTS_SOURCE_DIR) + "/e2e/fixtures/lan_device.py", ready};
  argv.insert(argv.end(), specs.begin(), specs.end());
  servers_.push_back(std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, dir_ / (tag + ".log")));
  for (int i = 0; i < 400 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(25ms);
  if (!std::filesystem::exists(ready)) throw std::runtime_error("device " + tag + " did not start: " + servers_.back()->log());
}

InNetworkNamespace::InNetworkNamespace(const std::string& name) {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!entered) throw std::runtime_error("cannot enter network namespace " + name);
}

InNetworkNamespace::~InNetworkNamespace() {
  ::setns(saved_, CLONE_NEWNET);
  ::close(saved_);
}

}  // namespace tamber::testing

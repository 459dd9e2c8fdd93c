#include "support/docker_daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platforms/process.hpp"

namespace tamber::testing {

namespace {

using namespace std::chrono_literals;

const char* DOCKERD = "/usr/sbin/dockerd";
const char* DOCKER = "/usr/bin/docker";

// The TCP port the daemon's log says it listens on (it was given port 0: the kernel picks one
// no one else holds, so parallel daemons cannot race for it); 0 before it says so.
int listening_port(const std::string& log) {
  const std::string mark = "API listen on 127.0.0.1:";
  const auto at = log.find(mark);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + mark.size());
}

}  // namespace

std::string DockerDaemon::unavailable() {
  if (::geteuid() != 0) return "dockerd needs root";
  if (!std::filesystem::exists(DOCKERD) || !std::filesystem::exists(DOCKER)) return "Debian's docker.io is not installed";
  if (!std::filesystem::exists("/bin/busybox")) return "busybox-static is not installed";
  return "";
}

DockerDaemon::DockerDaemon(const TempDir& dir, const TestCa* tls) : dir_(dir / "docker"), socket_(dir / "docker/d.sock") {
  std::filesystem::create_directories(dir_ + "/rootfs/bin");
  std::vector<std::string> argv = {DOCKERD,          "--iptables=false", "--ip6tables=false", "--bridge=none",
                                   "--ip-masq=false", "--data-root",      dir_ + "/data",      "--exec-root",
                                   dir_ + "/exec",    "--pidfile",        dir_ + "/d.pid",     "-H",
                                   "unix://" + socket_};
  if (tls) {
    argv.insert(argv.end(), {"-H", tls_host(), "--tlsverify", "--tlscacert", tls->ca_cert, "--tlscert", tls->server_cert, "--tlskey",
                             tls->server_key});
  }
  process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, dir_ + "/dockerd.log");
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    if (!process_->running()) break;
    try {
      up = subprocess::run({DOCKER, "-H", host(), "version"}, {.timeout = 10s}).exit_code == 0;
    } catch (const std::exception&) {
    }
  }
  if (tls) {
    up = up && eventually([&] { return (tls_port_ = listening_port(process_->log())) != 0; }, 10s);
  }
  if (!up) throw std::runtime_error("dockerd did not start: " + process_->log());
  // The image: busybox and a few of its commands, imported (there is no registry here).
  std::filesystem::copy_file("/bin/busybox", dir_ + "/rootfs/bin/busybox", std::filesystem::copy_options::overwrite_existing);
  for (const char* tool : {"sh", "sleep", "echo", "cat", "true", "seq"})
    std::filesystem::create_symlink("busybox", dir_ + "/rootfs/bin/" + tool);
  auto imported = subprocess::run({"/bin/sh", "-c",
                                   std::string("tar -C '") + dir_ + "/rootfs' -c . | " + DOCKER + " -H '" + host() +
                                       "' import -c 'CMD [\"/bin/sh\"]' - " + IMAGE},
                                  {.timeout = 60s});
  if (imported.exit_code != 0) throw std::runtime_error("docker import failed: " + imported.err);
}

DockerDaemon::~DockerDaemon() {
  try {
    // Containers first, so that the daemon leaves no shim processes or mounts behind.
    subprocess::run({"/bin/sh", "-c", std::string(DOCKER) + " -H '" + host() + "' ps -aq | xargs -r " + DOCKER + " -H '" + host() + "' rm -f"},
                    {.timeout = 60s});
  } catch (const std::exception&) {
  }
  process_->signal(SIGTERM);
  process_->wait(20s);
  subprocess::run({"/bin/sh", "-c", "umount -R '" + dir_ + "/exec' '" + dir_ + "/data' 2>/dev/null; true"}, {.timeout = 30s});
}

std::string DockerDaemon::docker(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {DOCKER, "-H", host()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = subprocess::run(argv, {.timeout = 120s});
  if (done.exit_code != 0) throw std::runtime_error("docker " + args.front() + " failed: " + done.err);
  while (!done.out.empty() && done.out.back() == '\n') done.out.pop_back();
  return done.out;
}

}  // namespace tamber::testing

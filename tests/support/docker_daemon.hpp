#pragma once
// A Docker daemon of the test's own (Debian's dockerd with its data, exec root and socket in a
// temporary folder, no bridge and no firewall rules) and a tiny busybox image imported into it.
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "platforms/process.hpp"

namespace tamber::testing {

class DockerDaemon {
 public:
  // Why no daemon can run here ("" when one can): the tests that need one then skip.
  static std::string unavailable();

  // Starts the daemon on a Unix socket and, when tls is given, also on a TCP port with mutual
  // TLS (certificates of that CA). Throws with the daemon's log when it does not come up.
  DockerDaemon(const TempDir& dir, const TestCa* tls = nullptr);
  ~DockerDaemon();
  DockerDaemon(const DockerDaemon&) = delete;
  DockerDaemon& operator=(const DockerDaemon&) = delete;

  std::string host() const { return "unix://" + socket_; }
  std::string tls_host() const { return "tcp://127.0.0.1:" + std::to_string(tls_port_); }
  // Runs Debian's docker client against this daemon; throws when it fails.
  std::string docker(const std::vector<std::string>& args) const;
  static constexpr const char* IMAGE = "tl-busybox:1";

 private:
  std::string dir_, socket_;
  int tls_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tamber::testing

#pragma once
// Real binaries over real sockets: the development server and the agent as child processes,
// and the server's control API.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/wire_json.hpp"

namespace tamber::testing {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env_extra, std::string log_path,
               std::string cwd = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status (or -signal) once the process ended within the limit; nullopt otherwise.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  std::string log() const;
  // Waits until the log holds text; false on time-out.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // When the process is gone, its log is checked for the known secrets (a test failure names
  // each one found), and for the agent token stored in config_dir.
  void check_log_for_secrets(std::string config_dir);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
  std::optional<std::string> secrets_config_dir_;
};

// Secrets that an agent's log must never hold: the development server's registration token is
// always among them; tests add what they hand the agent (a relayed URL's token, a kubeconfig's
// token). Every agent the harness starts is checked when it goes.
void add_log_canary(const std::string& secret);
// The secrets found in text (empty when none).
std::vector<std::string> secrets_in(const std::string& text, const std::string& config_dir);
// The agent token in config_dir's config.toml.
std::optional<std::string> stored_agent_token(const std::string& config_dir);

// Waits until done() holds, looking every step; false when the limit passes first.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The processes whose parent is pid, with their state letters.
std::vector<std::pair<int, char>> children_of(int pid);
// The pseudo-terminal descriptors (/dev/ptmx and /dev/pts/N) a process holds open.
std::size_t open_ptys(int pid);

struct DevserverOptions {
  std::vector<std::string> extra_args;
  unsigned short port = 0;
  bool record = true;  // every message also written to messages.jsonl in the directory
};

class Devserver {
 public:
  explicit Devserver(const TempDir& dir, DevserverOptions options = {});
  std::string base_url() const;  // http(s)://127.0.0.1:port
  unsigned short port() const { return port_; }
  bool tls() const { return tls_; }
  ChildProcess& process() { return *process_; }
  void stop();
  void start();

  // Writes distribution.toml into dir.
  void provision(const std::string& config_dir) const;

  json control(const std::string& method, const std::string& path, const json& body = nullptr, double timeout_s = 60) const;
  // Waits for at least count messages of type (from any agent when agent is empty).
  json messages(const std::string& type, std::size_t count = 0, double timeout_s = 0, const std::string& agent = "") const;
  std::string only_agent_id() const;
  json send(const std::string& agent, const json& message, const std::string& wait = "", double timeout_s = 30) const;

  static constexpr const char* SECRET = "devserver-test-secret";
  static constexpr const char* REGISTRATION_TOKEN = "test-registration-token";
  // The bearer the control API requires (made at random for each server).
  const std::string& control_token() const { return control_token_; }

 private:
  std::string control_token_;
  const TempDir& dir_;
  DevserverOptions options_;
  unsigned short port_ = 0;
  bool tls_ = false;
  std::unique_ptr<ChildProcess> process_;
  int starts_ = 0;
};

// Creates a test CA and a certificate for the address (and localhost) signed by it (openssl CLI).
struct TestCa {
  std::string ca_cert, server_cert, server_key;
};
TestCa make_test_ca(const std::string& dir, const std::string& address = "127.0.0.1");

std::unique_ptr<ChildProcess> start_agent(const std::string& config_dir, const std::string& log_path,
                                          std::vector<std::string> args = {"--cli", "--debug"},
                                          std::map<std::string, std::string> env = {});

// A provisioned agent registered with a development server of its own: the usual start of an
// end-to-end test. Stops the agent when it goes.
struct RegisteredAgent {
  TempDir dir;
  std::string conf = dir / "conf";
  Devserver server;
  std::unique_ptr<ChildProcess> agent;
  std::string id;
  std::string binary = AGENT_BINARY;  // what start() runs

  explicit RegisteredAgent(DevserverOptions options = {}) : server(dir, std::move(options)) {}
  ~RegisteredAgent();
  // Provisions, starts the agent (behind `wrapper`, a command that ends by running its
  // arguments) and waits for its register message; throws when none comes within 30 s.
  void start(std::vector<std::string> args = {"--cli"}, std::map<std::string, std::string> env = {},
             std::vector<std::string> wrapper = {});
  // Calls an agent function and answers its result (null when no reply came).
  json call(const std::string& function, json args, json kwargs = nullptr, double timeout_s = 60);

 private:
  int calls_ = 0;
};

// Held by tests that install, remove or list this machine's packages: dpkg refuses to run while
// another dpkg holds its lock, and a listing taken mid-install differs from the one it is compared
// with. Parallel test processes wait for each other on a file lock.
class SystemPackagesLock {
 public:
  SystemPackagesLock();
  ~SystemPackagesLock();
  SystemPackagesLock(const SystemPackagesLock&) = delete;
  SystemPackagesLock& operator=(const SystemPackagesLock&) = delete;

 private:
  int fd_ = -1;
};

// A command prefix that runs its arguments in a private mount namespace with each (source,
// target) pair bind-mounted first (and, with own_pids, in a PID namespace of its own, where
// even a real reboot(2) ends only that namespace); empty when this machine can't make them.
std::vector<std::string> with_bind_mounts(const std::vector<std::pair<std::string, std::string>>& mounts,
                                          bool own_pids = false);

}  // namespace tamber::testing

#include "support/harness.hpp"

#include <sstream>

#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "support/http_client.hpp"
#include "platforms/process.hpp"

extern char** environ;

namespace tamber::testing {
using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env_extra,
                           std::string log_path, std::string cwd)
    : log_path_(std::move(log_path)) {
  auto env = subprocess::current_environment();
  for (auto& [k, v] : env_extra) {
    if (v.empty() && k.starts_with("-")) env.erase(k.substr(1));
    else env[k] = v;
  }
  std::vector<std::string> entries;
  for (auto& [k, v] : env) entries.push_back(k + "=" + v);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test or benchmark killed from outside takes its servers and agents with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

namespace {
std::mutex canaries_lock;
std::set<std::string>& canaries() {
  static std::set<std::string> set = {Devserver::REGISTRATION_TOKEN};
  return set;
}
}  // namespace

void add_log_canary(const std::string& secret) {
  std::lock_guard guard(canaries_lock);
  canaries().insert(secret);
}

std::optional<std::string> stored_agent_token(const std::string& config_dir) {
  const std::string config = read_file(config_dir + "/config.toml");
  const auto at = config.find("jwt = ");
  if (at == std::string::npos || at + 6 >= config.size()) return std::nullopt;
  const char quote = config[at + 6];  // a basic or a literal string
  const auto start = at + 7, end = config.find(quote, start);
  if (end == std::string::npos || end == start) return std::nullopt;
  return config.substr(start, end - start);
}

std::vector<std::string> secrets_in(const std::string& text, const std::string& config_dir) {
  std::set<std::string> wanted;
  {
    std::lock_guard guard(canaries_lock);
    wanted = canaries();
  }
  // The agent token, as the agent stored it (a JWT has no quotes in it).
  if (auto token = stored_agent_token(config_dir)) wanted.insert(*token);
  std::vector<std::string> found;
  for (const auto& secret : wanted)
    if (!secret.empty() && text.find(secret) != std::string::npos) found.push_back(secret);
  return found;
}

void ChildProcess::check_log_for_secrets(std::string config_dir) { secrets_config_dir_ = std::move(config_dir); }

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  if (secrets_config_dir_)
    for (const auto& secret : secrets_in(log(), *secrets_config_dir_))
      ADD_FAILURE() << "a secret reached the agent's log " << log_path_ << ": " << secret.substr(0, 12) << "...";
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ChildProcess::running() { return !wait(0ms).has_value(); }

std::string ChildProcess::log() const { return read_file(log_path_); }

bool ChildProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Devserver::Devserver(const TempDir& dir, DevserverOptions options) : dir_(dir), options_(std::move(options)) {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
  for (unsigned char c : random) control_token_ += "0123456789abcdef"[c >> 4], control_token_ += "0123456789abcdef"[c & 15];
  for (const auto& a : options_.extra_args)
    if (a == "--cert") tls_ = true;
  port_ = options_.port;
  start();
}

void Devserver::start() {
  const std::string port_file = dir_ / ("devserver.port." + std::to_string(++starts_));
  std::vector<std::string> argv = {DEVSERVER_BINARY, "--port", std::to_string(port_), "--port-file", port_file};
  if (options_.record) argv.insert(argv.end(), {"--record", dir_ / "messages.jsonl"});
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  // Secrets reach the server through its environment, never its command line.
  const std::map<std::string, std::string> env = {{"TAMBERLINE_DEVSERVER_SECRET", SECRET},
                                                  {"TAMBERLINE_DEVSERVER_REGISTRATION_TOKENS", REGISTRATION_TOKEN},
                                                  {"TAMBERLINE_DEVSERVER_CONTROL_TOKEN", control_token_}};
  process_ = std::make_unique<ChildProcess>(argv, env, dir_ / "devserver.log");
  for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  if (!std::filesystem::exists(port_file)) throw std::runtime_error("devserver did not start: " + process_->log());
  port_ = static_cast<unsigned short>(std::stoi(read_file(port_file)));
}

void Devserver::stop() {
  process_->signal(SIGTERM);
  process_->wait(5s);
}

std::string Devserver::base_url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

void Devserver::provision(const std::string& config_dir) const {
  auto env = subprocess::current_environment();
  env["TAMBERLINE_DEVSERVER_REGISTRATION_TOKENS"] = REGISTRATION_TOKEN;
  auto done = subprocess::run({DEVSERVER_BINARY, "provision", "--out", config_dir, "--server", base_url()}, {.env = env});
  if (done.exit_code != 0) throw std::runtime_error("provision failed: " + done.err);
}

json Devserver::control(const std::string& method, const std::string& path, const json& body, double timeout_s) const {
  http::Request req;
  req.method = method;
  req.url = base_url() + path;
  req.headers = {{"Authorization", "Bearer " + control_token_}};
  if (!body.is_null()) {
    req.body = wire::dumps(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = std::chrono::milliseconds(static_cast<long>(timeout_s * 1000) + 5000);
  req.max_body = 512u << 20;
  auto res = http::request(req);
  auto parsed = wire::parse(res.body);
  if (!parsed) throw std::runtime_error("control answer is not JSON: " + res.body);
  if (!res.ok()) (*parsed)["http_status"] = res.status;
  return *parsed;
}

json Devserver::messages(const std::string& type, std::size_t count, double timeout_s, const std::string& agent) const {
  std::string path = "/control/messages?type=" + type + "&count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout_s);
  if (!agent.empty()) path += "&agent=" + agent;
  return control("GET", path, nullptr, timeout_s);
}

std::string Devserver::only_agent_id() const {
  auto agents = control("GET", "/control/agents");
  if (!agents.is_array() || agents.empty()) return "";
  return agents.back()["agent_id"].get<std::string>();
}

json Devserver::send(const std::string& agent, const json& message, const std::string& wait, double timeout_s) const {
  json body = {{"message", message}, {"timeout", timeout_s}};
  if (!wait.empty()) body["wait"] = wait;
  return control("POST", "/control/agents/" + agent + "/send", body, timeout_s);
}

TestCa make_test_ca(const std::string& dir, const std::string& address) {
  TestCa ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  auto run = [](std::vector<std::string> argv) {
    auto done = subprocess::run(argv, {.timeout = 60s});
    if (done.exit_code != 0) throw std::runtime_error("openssl failed: " + done.err);
  };
  write_file(dir + "/ext.cnf", "subjectAltName=IP:" + address + ",DNS:localhost\nbasicConstraints=CA:FALSE\n");
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out", ca.ca_cert,
       "-days", "2", "-subj", "/CN=Tamberline Test CA"});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.server_key, "-out", dir + "/server.csr", "-subj",
       "/CN=" + address});
  run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca.ca_cert, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", ca.server_cert, "-days", "2", "-extfile", dir + "/ext.cnf"});
  return ca;
}

std::unique_ptr<ChildProcess> start_agent(const std::string& config_dir, const std::string& log_path,
                                          std::vector<std::string> args, std::map<std::string, std::string> env) {
  std::vector<std::string> argv = {AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  env["CONFIG_DIR"] = config_dir;
  auto agent = std::make_unique<ChildProcess>(argv, env, log_path, config_dir);
  agent->check_log_for_secrets(config_dir);
  return agent;
}

RegisteredAgent::~RegisteredAgent() {
  if (agent) {
    agent->signal(SIGTERM);
    agent->wait(5s);
  }
}

void RegisteredAgent::start(std::vector<std::string> args, std::map<std::string, std::string> env,
                            std::vector<std::string> wrapper) {
  server.provision(conf);
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  env["CONFIG_DIR"] = conf;
  agent = std::make_unique<ChildProcess>(argv, env, dir / "agent.log", conf);
  agent->check_log_for_secrets(conf);
  auto regs = server.messages("register", 1, 30);
  if (regs.size() != 1) throw std::runtime_error("the agent did not register:\n" + agent->log());
  id = regs[0]["agent_id"];
}

json RegisteredAgent::call(const std::string& function, json args, json kwargs, double timeout_s) {
  json message = {{"type", "call"}, {"function", function}, {"args", std::move(args)},
                  {"call_id", "c" + std::to_string(++calls_)}};
  if (!kwargs.is_null()) message["kwargs"] = std::move(kwargs);
  auto reply = server.send(id, message, "call_id", timeout_s);
  return reply.contains("reply") ? reply["reply"]["result"] : json();
}

std::vector<std::string> with_bind_mounts(const std::vector<std::pair<std::string, std::string>>& mounts, bool own_pids) {
  static const bool possible = [] {
    try {
      return subprocess::run({"unshare", "--mount", "--pid", "--fork", "--propagation", "private", "true"}).exit_code == 0;
    } catch (const std::exception&) {
      return false;
    }
  }();
  if (!possible) return {};
  std::string script = "set -e; ";
  for (const auto& [source, target] : mounts) script += "/bin/mount --rbind '" + source + "' '" + target + "'; ";
  script += "exec \"$@\"";
  std::vector<std::string> prefix = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  if (own_pids) prefix.insert(prefix.end(), {"--pid", "--fork", "--kill-child"});
  prefix.insert(prefix.end(), {"/bin/sh", "-c", script, "sh"});
  return prefix;
}

SystemPackagesLock::SystemPackagesLock() {
  fd_ = ::open("/tmp/tamberline-tests-packages.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open the package test lock");
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    throw std::runtime_error("cannot take the package test lock");
  }
}

SystemPackagesLock::~SystemPackagesLock() { ::close(fd_); }

std::vector<std::pair<int, char>> children_of(int pid) {
  std::vector<std::pair<int, char>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) found.emplace_back(std::stoi(name), state);
  }
  return found;
}

std::size_t open_ptys(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && (target == "/dev/ptmx" || target.string().starts_with("/dev/pts/"))) ++n;
  }
  return n;
}

}  // namespace tamber::testing

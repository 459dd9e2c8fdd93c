// How the agent stops: in order on the first SIGTERM, leaving none of its shells behind, and at
// once on the second, whatever the orderly stop is still waiting for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platforms/linux/procfs.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "support/user_session.hpp"

using namespace tamber;
using namespace tamber::testing;

namespace {

// A TCP port that takes connections and never answers.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

// The live (not zombie) processes below pid.
std::vector<int> descendants_of(int pid) {
  std::vector<int> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [child, state] : children_of(found[i]))
      if (state != 'Z') found.push_back(child);
  found.erase(found.begin());
  return found;
}

bool alive(int pid) {
  for (const auto& p : procfs::list_processes())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

}  // namespace

TEST(Shutdown, TheFirstSignalStopsInOrderLeavingNoShellBehind) {
  RegisteredAgent a;
  a.start({"--cli"});
  const json terminal = a.call("create_terminal_session", json::array({"t1"}));
  ASSERT_EQ(terminal.value("success", false), true) << terminal;
  // A script that runs until it is ended, sent without waiting for its answer.
  a.server.send(a.id, json{{"type", "call"}, {"function", "run_bash_script"}, {"args", json::array({"sleep 300"})}, {"call_id", "long"}});
  std::vector<int> children;
  ASSERT_TRUE(eventually([&] {
    children = descendants_of(a.agent->pid());
    return children.size() >= 3;  // the terminal's shell, the script's shell and its sleep
  }, std::chrono::seconds(10))) << children.size() << " " << terminal << a.agent->log();
  a.agent->signal(SIGTERM);
  ASSERT_TRUE(a.agent->wait(std::chrono::seconds(15)).has_value()) << a.agent->log();
  for (int pid : children) EXPECT_TRUE(eventually([&] { return !alive(pid); }, std::chrono::seconds(5))) << "process " << pid << " outlived the agent";
}

TEST(Shutdown, TheSecondSignalEndsItAtOnce) {
  SilentPort silent;
  ASSERT_NE(silent.port, 0);
  RegisteredAgent a;
  a.start({"--cli", "--debug"});
  // A relayed request to a server that never answers, allowed ten minutes.
  a.server.send(a.id, json{{"type", "net_http_req"}, {"call_id", "stuck"}, {"url", "http://127.0.0.1:" + std::to_string(silent.port) + "/"},
                            {"timeout", 600}});
  ASSERT_TRUE(a.agent->wait_for_log("net_http_req", std::chrono::seconds(10))) << a.agent->log();
  // The orderly stop gives the cancelled request a second to unwind (it never does); the second
  // signal, sent once the first was taken (two pending ones would merge), does not wait for it.
  a.agent->signal(SIGTERM);
  ASSERT_TRUE(a.agent->wait_for_log("Agent shutting down...", std::chrono::seconds(5))) << a.agent->log();
  a.agent->signal(SIGTERM);
  const auto status = a.agent->wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << a.agent->log();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(a.agent->log().find("Force shutdown requested"), std::string::npos) << a.agent->log();
}

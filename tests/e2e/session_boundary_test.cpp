// The boundary between the root service and its user agents, tried as the session's own user
// (or any local user) can: take the user agent away, plant a FIFO where it logs, flood the local
// channel. The real service and user agent against the development server, a real user in a
// session reported by a stand-in loginctl, as in the user-agent tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "platforms/linux/procfs.hpp"
#include "platforms/process.hpp"
#include "support/harness.hpp"
#include "support/user_session.hpp"

using namespace tamber;
using namespace tamber::testing;
using namespace std::chrono_literals;

namespace {

std::string environ_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A /proc/PID/status figure in kB (VmRSS, VmHWM); 0 when the process is gone.
long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return 0;
}

std::size_t open_descriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool any_command_line_contains(const std::string& needle) {
  for (const auto& p : procfs::list_processes()) {
    std::string line;
    for (const auto& arg : p.cmdline) line += arg + " ";
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

json tray_setting(int on) {
  return json{{"type", "configuration_update"}, {"configuration_settings", {{"system_tray", on}}}};
}

json script_for(RegisteredAgent& a, const std::string& script, const std::string& session, double timeout_s = 60) {
  return a.call("run_bash_script", json{{"script", script}, {"user_session_id", session}}, nullptr, timeout_s);
}

const std::string REGISTERED = std::string("Registered client session: ") + SESSION;

}  // namespace

TEST(SessionBoundary, AScriptForAUsersSessionRunsAsThatUserHoweverTheUserAgentIsTakenAway) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  TestUser user;
  ASSERT_TRUE(user.created);
  const auto uid = user.account.credentials.uid;
  RegisteredAgent a;
  // The session names a display nobody serves.
  const auto env = service_environment(a, user, ":87");
  // The user plants a FIFO where the user agent writes its log: it used to block every user
  // agent before it registered, while the service counted it alive.
  const auto fifo = user.account.home + "/tamberline_useragent_" + SESSION + ".log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chown(fifo.c_str(), uid, user.account.credentials.gid), 0);
  a.start({"--debug"}, env);
  ASSERT_TRUE(a.agent->wait_for_log(REGISTERED, 30s)) << a.agent->log();
  auto agents = user_agents_of(uid);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(environ_of(agents[0].pid).find("DISPLAY="), std::string::npos) << "no display is guessed";
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left alone, never written through";

  const std::string own_uid = std::to_string(uid) + "\n";
  struct Case {
    const char* name;
    std::function<void()> take_away;
    std::string session;
    bool known;
  };
  const std::vector<Case> cases = {
      {"answered by the user agent", [] {}, SESSION, true},
      {"the user agent killed",
       [&] {
         for (const auto& p : user_agents_of(uid)) ::kill(p.pid, SIGKILL);
         ASSERT_TRUE(a.agent->wait_for_log("Unregistered client session: " + std::string(SESSION), 10s));
       },
       SESSION, true},
      {"a session the machine does not list", [] {}, "4711", false},
      {"user agents switched off",
       [&] {
         a.server.control("POST", "/control/behaviour", json{{"configuration_settings", {{"system_tray", 0}}}});
         a.server.send(a.id, tray_setting(0));
         ASSERT_TRUE(eventually([&] { return user_agents_of(uid).empty(); }, 20s));
       },
       SESSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.take_away();
    const auto result = script_for(a, "id -u", c.session);
    ASSERT_TRUE(result.is_object()) << a.agent->log();
    if (c.known) {
      EXPECT_EQ(result.value("stdout", ""), own_uid) << result.dump();
      EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
    } else {
      EXPECT_EQ(result.value("error", ""), "User session 4711 not found") << result.dump();
      EXPECT_FALSE(result.contains("stdout")) << result.dump();
    }
  }
  EXPECT_NE(a.agent->log().find("running it here as its user " + user.name), std::string::npos);
}

TEST(SessionBoundary, UnderCliAScriptForASessionRunsAsThatSessionsUser) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  TestUser user;
  ASSERT_TRUE(user.created);
  RegisteredAgent a;
  a.start({"--cli", "--debug"}, service_environment(a, user));
  const auto result = script_for(a, "id -u; pwd", SESSION);
  EXPECT_EQ(result.value("stdout", ""), std::to_string(user.account.credentials.uid) + "\n" + user.account.home + "\n")
      << result.dump() << a.agent->log();
  EXPECT_EQ(script_for(a, "id -u", "4711").value("error", ""), "User session 4711 not found");
}

// Any local user may connect to the channel's socket. A flood of connections that hold partial
// frames must not exhaust the root service, stop it answering the server, or cost the session
// its user agent.
TEST(SessionBoundary, ALocalUsersFloodNeitherExhaustsTheServiceNorEndsItsUserAgents) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  TestUser user;
  ASSERT_TRUE(user.created);
  const auto uid = user.account.credentials.uid;
  RegisteredAgent a;
  ASSERT_TRUE(start_with_user_agent(a, user, ":87")) << a.agent->log() << user_agent_logs(user);
  const auto user_agent = user_agents_of(uid).at(0).pid;
  const auto log = a.agent->log();
  const std::string marker = "secure IPC server started on socket: ";
  const auto at = log.find(marker);
  ASSERT_NE(at, std::string::npos);
  const auto socket_path = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
  const int service = a.agent->pid();
  const long rss_before = status_kb(service, "VmRSS");

  // 1,100 connections held 12 s: half announce a frame of 1 MB, half send 3 KB of a frame of
  // 4 KB (as much as a peer may send before it registers) and wait.
  const std::string flood = R"(
import resource, socket, struct, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for i in range(1100):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sys.argv[1])
        s.setblocking(False)
        s.send(struct.pack(">I", 1000000 if i % 2 else 4096) + b"x" * 3000)
        held.append(s)
    except OSError:
        pass
print(len(held), flush=True)
time.sleep(12)
)";
  subprocess::Options as_user;
  as_user.as_user = user.account.credentials;
  as_user.capture = false;
  const std::string report = "/tmp/tb-flood-" + std::to_string(::getpid());
  const int flooder = subprocess::spawn_detached({"/bin/sh", "-c", "exec /usr/bin/python3 -c \"$0\" \"$1\" > \"$2\" 2>&1", flood,
                                                  socket_path, report},
                                                 as_user);
  std::this_thread::sleep_for(4s);
  const auto descriptors = open_descriptors(service);
  const long rss_during = status_kb(service, "VmRSS");
  std::cout << "[ flood    ] service: " << descriptors << " descriptors, RSS " << rss_before << " kB before, " << rss_during
            << " kB during\n";
  EXPECT_LT(descriptors, 200u) << "the caps hold the service's descriptors";
  EXPECT_LT(rss_during - rss_before, 64 * 1024) << "kB more than before the flood";
  // The server is still served, while the flood holds.
  const auto answer = a.call("run_bash_script", json{{"script", "echo still here"}}, nullptr, 20);
  EXPECT_EQ(answer.value("stdout", ""), "still here\n") << answer.dump();
  std::this_thread::sleep_for(10s);
  EXPECT_NE(::kill(flooder, 0), 0) << "the flood has ended";
  std::string opened;
  try {
    opened = read_file(report);
  } catch (...) {
  }
  std::filesystem::remove(report);
  EXPECT_GE(std::atoi(opened.c_str()), 1000) << "connections the flood opened: " << opened;

  // The session kept its user agent, and the refusals were said, not shouted.
  const auto after = a.agent->log();
  EXPECT_EQ(after.find("Unregistered client session: " + std::string(SESSION)), std::string::npos) << after;
  EXPECT_EQ(count_of(after, REGISTERED), 1u);
  EXPECT_EQ(user_agents_of(uid).at(0).pid, user_agent);
  EXPECT_GE(count_of(after, "Refusing IPC connections"), 1u) << after.substr(after.size() > 4000 ? after.size() - 4000 : 0);
  EXPECT_LT(count_of(after, "Refusing IPC connections"), 20u);
  EXPECT_LT(count_of(after, "WARNING:platforms.ipc_protocol"), 40u) << "a flood of peers is not a flood of warnings";
  EXPECT_GE(count_of(after, "did not register in time"), 1u);
  EXPECT_EQ(script_for(a, "id -u", SESSION).value("stdout", ""), std::to_string(uid) + "\n");
}

// A script a user agent runs keeps the contract the service's own scripts keep.
TEST(SessionBoundary, ScriptsRunByAUserAgentKeepTheServicesContract) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  TestUser user;
  ASSERT_TRUE(user.created);
  const auto uid = user.account.credentials.uid;
  RegisteredAgent a;
  ASSERT_TRUE(start_with_user_agent(a, user, ":87")) << a.agent->log() << user_agent_logs(user);
  const auto user_agent = user_agents_of(uid).at(0).pid;

  // Not on any command line while it runs (other users read those).
  const std::string canary = "password-" + std::to_string(::getpid()) + "-in-a-script";
  add_log_canary(canary);
  std::atomic<bool> done = false;
  bool seen = false;
  std::thread watcher([&] {
    while (!done) {
      seen = seen || any_command_line_contains(canary);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto result = script_for(a, ": " + canary + "; sleep 2; id -u", SESSION);
  done = true;
  watcher.join();
  EXPECT_FALSE(seen);
  EXPECT_EQ(result.value("stdout", ""), std::to_string(uid) + "\n") << result.dump();

  // A child left in the background does not hold the answer.
  result = script_for(a, "sleep 300 & echo started", SESSION);
  EXPECT_EQ(result.value("stdout", ""), "started\n") << result.dump();
  EXPECT_LT(result.value("duration", 999.0), 60.0) << result.dump();

  // Larger than one frame of the channel: whole, through the server's chunked reply.
  result = script_for(a, "head -c 2097152 /dev/zero | tr '\\0' 'x'; printf '\\377' >&2", SESSION);
  EXPECT_EQ(result.value("stdout", "").size(), 2097152u);
  EXPECT_EQ(result.value("stderr", ""), "\xEF\xBF\xBD") << "invalid UTF-8 made valid";

  // 1 GiB of output: capped with its marker, and the user agent stays small.
  result = script_for(a, "head -c 1073741824 /dev/zero | tr '\\0' 'y'", SESSION, 120);
  const std::string out = result.value("stdout", "");
  const std::string marker = "\n[output truncated: " + std::to_string((1u << 30) - (16u << 20)) + " more bytes]\n";
  EXPECT_EQ(out.size(), (16u << 20) + marker.size());
  EXPECT_TRUE(out.ends_with(marker));
  const long peak = status_kb(user_agent, "VmHWM");
  std::cout << "[ 1 GiB    ] user agent peak RSS " << peak << " kB\n";
  EXPECT_LT(peak, 512 * 1024);
  EXPECT_EQ(user_agents_of(uid).at(0).pid, user_agent);
}

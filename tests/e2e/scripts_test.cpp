// Scripts through the development server and the real agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "platforms/process.hpp"
#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

struct Scripts : ::testing::Test {
  TempDir dir;
  std::string conf = dir / "conf";
  Devserver server{dir};
  std::unique_ptr<ChildProcess> agent;
  std::string id;

  void SetUp() override {
    server.provision(conf);
    agent = start_agent(conf, dir / "agent.log", {"--cli"});
    auto regs = server.messages("register", 1, 30);
    ASSERT_EQ(regs.size(), 1u) << agent->log();
    id = regs[0]["agent_id"];
  }
  void TearDown() override {
    agent->signal(SIGTERM);
    agent->wait(5s);
  }
  json message(const std::string& script, const std::string& call_id) {
    return json{{"type", "call"}, {"function", "run_bash_script"}, {"args", {script}}, {"call_id", call_id}};
  }
  json run(const std::string& script, const std::string& call_id) {
    auto reply = server.send(id, message(script, call_id), "call_id", 60);
    return reply["reply"]["result"];
  }
};

}  // namespace

TEST_F(Scripts, ExitCodesOutputsAndInvalidUtf8) {
  auto r = run("exit 3", "a");
  EXPECT_EQ(r, (json{{"stdout", ""}, {"stderr", ""}, {"exit_code", 3}, {"duration", r["duration"]}}));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stdout", "stderr", "exit_code", "duration"}));
  auto err = run("echo oops >&2", "b");
  EXPECT_EQ(err["stdout"], "");
  EXPECT_EQ(err["stderr"], "oops\n");
  EXPECT_EQ(err["exit_code"], 0);
  auto bad = run("printf 'a\\377b'", "c");
  EXPECT_EQ(bad["stdout"], "a\xef\xbf\xbd" "b");
}

TEST_F(Scripts, LargeOutputTravelsChunked) {
  auto reply = server.send(id, message("head -c 1000000 /dev/zero | tr '\\0' x", "big"), "call_id", 60);
  EXPECT_GT(reply["chunks"].get<int>(), 1);
  EXPECT_EQ(reply["chunks_match_result"], true);
  EXPECT_EQ(reply["reply"]["result"]["stdout"].get<std::string>().size(), 1000000u);
}

TEST_F(Scripts, ConcurrentScriptsDoNotHoldUpOtherMessages) {
  for (int i = 0; i < 5; ++i) server.send(id, message("sleep 2; echo " + std::to_string(i), "s" + std::to_string(i)));
  // A call sent after the five scripts is answered while all of them are still sleeping.
  auto quick = server.send(id, json{{"type", "call"}, {"function", "get_file_info"}, {"args", {"/"}}, {"call_id", "q"}},
                           "call_id");
  EXPECT_EQ(quick["reply"]["result"]["success"], true);
  EXPECT_EQ(server.messages("result", 0, 0, id).size(), 1u);
  auto results = server.messages("result", 6, 30, id);
  ASSERT_EQ(results.size(), 6u);
  std::set<std::string> outs;
  for (auto& r : results)
    if (r["message"]["call_id"] != "q") outs.insert(r["message"]["result"]["stdout"].get<std::string>());
  EXPECT_EQ(outs, (std::set<std::string>{"0\n", "1\n", "2\n", "3\n", "4\n"}));
}

// Without user agents (--cli) a script for a session still runs as that session's user: one
// the machine does not list is an error, never a script run as root.
TEST_F(Scripts, AScriptForASessionTheMachineDoesNotListIsRefused) {
  json m = message("echo here", "u");
  m["user_session_id"] = "no-such-session-5";
  auto reply = server.send(id, m, "call_id", 30);
  EXPECT_EQ(reply["reply"]["result"]["error"], "User session no-such-session-5 not found") << reply.dump();
}

TEST_F(Scripts, PowershellIsMissingHere) {
  if (tamber::subprocess::which("powershell") || tamber::subprocess::which("pwsh")) GTEST_SKIP() << "this machine has PowerShell";
  auto reply = server.send(id, json{{"type", "call"}, {"function", "run_powershell_script"}, {"args", {"Get-Date"}}, {"call_id", "p"}},
                           "call_id", 30);
  EXPECT_EQ(reply["reply"]["result"]["error"], "Neither 'powershell' nor 'pwsh' is available on this system.");
}

TEST_F(Scripts, ScriptTextNeverShowsInTheProcessList) {
  // The script signals that it runs, then waits; meanwhile no process's command line may hold
  // its text. It still gets /dev/null as standard input, as a `bash -c` script did.
  const std::string marker = dir / "running";
  const std::string canary = "ps-canary-7d1e";
  server.send(id, message("PASSWORD=" + canary + "; touch '" + marker + "'; sleep 2; read -r x || echo \"eof $PASSWORD\"", "ps"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 5s)) << agent->log();
  int scanned = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.empty()) continue;
    ++scanned;
    EXPECT_EQ(cmdline.find(canary), std::string::npos) << entry.path() << ": " << cmdline;
  }
  EXPECT_GT(scanned, 1);
  auto results = server.messages("result", 1, 30, id);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["message"]["result"]["stdout"], "eof " + canary + "\n");
  EXPECT_EQ(results[0]["message"]["result"]["exit_code"], 0);
}

// The `sleep` processes running under the agent, at any depth.
int sleepers_under(int pid) {
  int found = 0;
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    const int parent = todo.back();
    todo.pop_back();
    for (const auto& [child, state] : children_of(parent)) {
      if (state != 'Z' && read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n") ++found;
      todo.push_back(child);
    }
  }
  return found;
}

TEST_F(Scripts, LongScriptsNeitherHoldAThreadNorStarveShortWork) {
  // More sleeping scripts than the worker pool has threads: terminals, Docker and process
  // listings still answer at once.
  for (int i = 0; i < 6; ++i) server.send(id, message("sleep 30; : long" + std::to_string(i), "long" + std::to_string(i)));  // distinct: equal calls are one
  ASSERT_TRUE(eventually([&] { return sleepers_under(agent->pid()) == 6; }, 10s)) << sleepers_under(agent->pid());
  auto terminal = server.send(id, json{{"type", "call"}, {"function", "create_terminal_session"}, {"args", {"t1"}}, {"call_id", "t"}},
                              "call_id", 3);
  EXPECT_EQ(terminal["reply"]["result"]["success"], true) << terminal;
  auto docker = server.send(id, json{{"type", "docker_discover"}, {"docker_host", "unix:///nonexistent/docker.sock"}, {"request_id", "d"}});
  EXPECT_EQ(server.messages("set_docker_discover_result", 1, 3, id).size(), 1u) << docker;
  auto processes = server.send(id, json{{"type", "execute_resource_command"}, {"connector_type", "agent"}, {"resource_id", id},
                                        {"command_id", "get_running_processes"}, {"parameters", json::object()}, {"request_id", "p"}},
                               "request_id", 3);
  EXPECT_EQ(processes["reply"]["result"]["status"], "success") << processes.dump().substr(0, 300);
  // The sleeping shells are waited for without a thread each: six more add none.
  auto threads = [&] {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(agent->pid()) + "/task")) (void)t, ++n;
    return n;
  };
  const int before = threads();
  for (int i = 0; i < 6; ++i) server.send(id, message("sleep 30; : more" + std::to_string(i), "more" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return sleepers_under(agent->pid()) == 12; }, 10s)) << sleepers_under(agent->pid());
  EXPECT_EQ(threads(), before);
}

TEST_F(Scripts, AnsweredWhenTheShellExitsWithOutputCapped) {
  // A child left running in the background holds the pipes; the answer comes with the shell's
  // exit all the same, and the child goes on.
  const std::string pid_file = dir / "background.pid";
  auto bg = server.send(id, message("sleep 60 & echo $! > '" + pid_file + "'; echo started", "bg"), "call_id", 10);
  const json r = bg["reply"]["result"];
  EXPECT_EQ(r["stdout"], "started\n") << bg;
  EXPECT_EQ(r["exit_code"], 0);
  const int background = std::stoi("0" + read_file(pid_file));
  ASSERT_GT(background, 1);
  EXPECT_EQ(::kill(background, 0), 0) << "the background child was stopped";
  ::kill(background, SIGKILL);

  // 2 GiB of output: what is kept is capped and marked, and the agent stays small.
  auto big = server.send(id, message("head -c 2147483648 /dev/zero | tr '\\0' y; echo done >&2", "huge"), "call_id", 120);
  const json result = big["reply"]["result"];
  const std::string out = result.value("stdout", std::string());
  EXPECT_EQ(out.size(), (16u << 20) + std::string("\n[output truncated: " + std::to_string((2ull << 30) - (16u << 20)) + " more bytes]\n").size());
  EXPECT_TRUE(out.ends_with("\n[output truncated: " + std::to_string((2ull << 30) - (16u << 20)) + " more bytes]\n"));
  EXPECT_EQ(result["stderr"], "done\n");
  const std::string status = read_file("/proc/" + std::to_string(agent->pid()) + "/status");
  const auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stol(status.substr(at + 6)), 512L * 1024) << "peak RSS in kB";
}

TEST_F(Scripts, SigtermWhileScriptsAndDownloadsRunLeavesNothingBehind) {
  const std::string big = dir / "big.bin";
  write_file(big, std::string(48u << 20, 'd'));
  for (int i = 0; i < 3; ++i)
    server.send(id, message("sleep 30 & echo $$ $! > '" + (dir / ("pids" + std::to_string(i))) + "'; wait", "s" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    auto started = server.send(id, json{{"type", "call"}, {"function", "start_chunked_download"}, {"args", {big, 16u << 20}},
                                        {"call_id", "d" + std::to_string(i)}}, "call_id", 30);
    const json session = started["reply"]["result"]["session_id"];
    for (int k = 0; k < 3; ++k)
      server.send(id, json{{"type", "call"}, {"function", "get_download_chunk"}, {"args", {session, k}},
                           {"call_id", "c" + std::to_string(i) + std::to_string(k)}});
  }
  std::vector<int> pids;
  for (int i = 0; i < 3; ++i) {
    const std::string file = dir / ("pids" + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return !read_file(file).empty(); }, 5s)) << agent->log();
    std::istringstream in(read_file(file));
    int shell = 0, child = 0;
    in >> shell >> child;
    ASSERT_GT(shell, 1);
    ASSERT_GT(child, 1);
    pids.insert(pids.end(), {shell, child});
  }
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0) << agent->log();
  auto gone = [](int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
  };
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); }, 2s)) << pid << " outlived the agent";
}

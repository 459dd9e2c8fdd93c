// Terminals through the development server and the real agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

struct Terminals : ::testing::Test {
  RegisteredAgent agent;
  void SetUp() override { agent.start(); }

  json call(const std::string& function, json args) { return agent.call(function, std::move(args)); }

  // Fetches output until `needle` shows (or 20 s pass); answers everything fetched.
  std::string read_until(const std::string& id, const std::string& needle) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto r = call("get_terminal_output", {id});
      if (!r.is_object() || r["success"] != true) break;
      seen += r["output"].get<std::string>();
      if (seen.find(needle) == std::string::npos) std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  std::vector<std::pair<int, char>> agent_children() { return children_of(agent.agent->pid()); }

  std::size_t agent_open_ptys() { return open_ptys(agent.agent->pid()); }

};

const json OK = {{"success", true}};

}  // namespace

TEST_F(Terminals, EchoResizeAndSplitCharacters) {
  ASSERT_EQ(call("create_terminal_session", {"t1", "bash", 100, 30}), OK);
  // The id in use: refused, and the running terminal carries on.
  EXPECT_EQ(call("create_terminal_session", {"t1"}), (json{{"success", false}, {"error", "Terminal session already exists"}}));

  ASSERT_EQ(call("send_terminal_input", {"t1", "echo mark-$((6*7)); stty size\r"}), OK);
  const auto first = read_until("t1", "30 100");
  EXPECT_NE(first.find("mark-42"), std::string::npos) << first;
  EXPECT_NE(first.find("30 100"), std::string::npos) << first;

  ASSERT_EQ(call("resize_terminal", {"t1", 132, 43}), OK);
  ASSERT_EQ(call("send_terminal_input", {"t1", "stty size\r"}), OK);
  EXPECT_NE(read_until("t1", "43 132").find("43 132"), std::string::npos);

  // The euro sign's three bytes arrive in two reads a third of a second apart.
  ASSERT_EQ(call("send_terminal_input", {"t1", "printf 'x\\342\\202'; sleep 0.3; printf '\\254y\\n'\r"}), OK);
  const auto split = read_until("t1", "\xe2\x82\xac" "y");
  EXPECT_NE(split.find("x\xe2\x82\xac" "y"), std::string::npos) << split;
  EXPECT_EQ(split.find("\xef\xbf\xbd"), std::string::npos) << split;

  // Keys and pasted text that are not ASCII reach the shell intact.
  ASSERT_EQ(call("send_terminal_input", {"t1", "echo \xc3\xa4\xe2\x9c\x93 | od -An -tx1\r"}), OK);
  EXPECT_NE(read_until("t1", "c3 a4 e2 9c 93 0a").find("c3 a4 e2 9c 93 0a"), std::string::npos);
  EXPECT_EQ(call("terminate_terminal_session", {"t1"}), OK);
  // Terminated ids can be used again.
  EXPECT_EQ(call("create_terminal_session", {"t1"}), OK);
  EXPECT_EQ(call("terminate_terminal_session", {"t1"}), OK);
}

TEST_F(Terminals, UnfetchedOutputKeepsTheNewestPart) {
  ASSERT_EQ(call("create_terminal_session", {"big"}), OK);
  const std::string done = agent.dir / "seq-done";
  // About 5.4 MB of numbered lines, nothing fetched until it is all written.
  ASSERT_EQ(call("send_terminal_input", {"big", "seq 1 800000; touch " + done + "\r"}), OK);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }, 60s));
  // The reader may still be draining the last pieces: whatever arrives after the first fetch is
  // fetched on until the end shows (the first fetch alone holds the kept part).
  std::string out = call("get_terminal_output", {"big", 0})["output"];
  ASSERT_TRUE(eventually([&] {
    if (out.find("\n800000\n") != std::string::npos) return true;
    out += call("get_terminal_output", {"big", 0})["output"].get<std::string>();
    return false;
  }, 10s));
  EXPECT_GE(out.size(), 400'000u);
  EXPECT_LT(out.size(), 1'500'000u);
  EXPECT_NE(out.find("\n799999\n800000\n"), std::string::npos);
  EXPECT_EQ(out.find("\n1\n2\n3\n"), std::string::npos);
  EXPECT_EQ(call("get_terminal_output", {"big"}), (json{{"success", true}, {"output", ""}}));
  EXPECT_EQ(call("terminate_terminal_session", {"big"}), OK);
}

TEST_F(Terminals, TwentyAtOnceLeaveNothingBehind) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call("create_terminal_session", {"many-" + std::to_string(i)}), OK);
  EXPECT_EQ(agent_children().size(), 20u);
  EXPECT_EQ(agent_open_ptys(), 20u);
  // A shell that ignores the hang-up and SIGTERM still ends with its terminal.
  ASSERT_EQ(call("send_terminal_input", {"many-0", "trap '' HUP TERM; echo trap-$((1+1))\r"}), OK);
  ASSERT_NE(read_until("many-0", "trap-2").find("trap-2"), std::string::npos);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("terminate_terminal_session", {"many-" + std::to_string(i)}), OK);
  EXPECT_TRUE(eventually([&] { return agent_children().empty(); })) << agent_children().size();
  EXPECT_EQ(agent_open_ptys(), 0u);
}

TEST_F(Terminals, BadInputAndExitedShells) {
  const json not_found = {{"success", false}, {"error", "Terminal session not found"}};
  EXPECT_EQ(call("send_terminal_input", {"nope", "x"}), not_found);
  EXPECT_EQ(call("get_terminal_output", {"nope"}), not_found);
  EXPECT_EQ(call("resize_terminal", {"nope", 80, 24}), not_found);
  EXPECT_EQ(call("terminate_terminal_session", {"nope"}), not_found);

  const json bad_creates[] = {{"b1", "bash", -1, 24}, {"b2", "bash", 80, 100000}, {"b3", "bash", "80", 24},
                              {json::array(), "bash"}, {"b4", 7}};
  for (const auto& args : bad_creates) {
    auto r = call("create_terminal_session", args);
    EXPECT_EQ(r["success"], false) << args.dump();
    EXPECT_TRUE(r["error"].is_string()) << r.dump();
  }
  EXPECT_EQ(agent_children().size(), 0u);

  ASSERT_EQ(call("create_terminal_session", {"e"}), OK);
  EXPECT_EQ(call("resize_terminal", {"e", -5, 24}), (json{{"success", false}, {"error", "Failed to resize terminal"}}));
  EXPECT_EQ(call("resize_terminal", {"e", 80, 70000}), (json{{"success", false}, {"error", "Failed to resize terminal"}}));
  EXPECT_EQ(call("send_terminal_input", {"e", 42})["success"], false);
  EXPECT_EQ(call("get_terminal_output", {"e", "soon"})["success"], false);

  // The shell exits by itself: its output stays fetchable, it is collected at once (no
  // zombie), and input is refused rather than swallowed.
  ASSERT_EQ(call("send_terminal_input", {"e", "echo bye-bye; exit\r"}), OK);
  EXPECT_NE(read_until("e", "bye-bye").find("bye-bye"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return agent_children().empty(); }));
  EXPECT_EQ(call("send_terminal_input", {"e", "ls\r"}), (json{{"success", false}, {"error", "Failed to send input"}}));
  EXPECT_EQ(call("get_terminal_output", {"e"})["success"], true);
  EXPECT_EQ(call("terminate_terminal_session", {"e"}), OK);
  EXPECT_EQ(agent_open_ptys(), 0u);
  EXPECT_EQ(call("get_terminal_output", {"e"}), not_found);
}

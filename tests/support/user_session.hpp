#pragma once
// A graphical session for end-to-end tests and benchmarks of user agents: a real user made for
// the run, a stand-in loginctl that reports one active X11 session of that user (logind can't
// run here), and the system root seen without the container mark (which would make the service
// take the machine for headless and start no user agents).
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platforms/linux/procfs.hpp"
#include "platforms/process.hpp"
#include "support/harness.hpp"

namespace tamber::testing {

inline constexpr const char* SESSION = "77";

// Removed with its home and processes when it goes.
struct TestUser {
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  std::string name;
  subprocess::Account account;
  bool created = false;
};

// The environment the service needs to see the user's session (files go under a's directory,
// which is opened to the user). The session's display is `display`.
std::map<std::string, std::string> service_environment(RegisteredAgent& a, const TestUser& user,
                                                       const std::string& display = ":87");

// Starts a's agent as the service (--debug) seeing the user's session on display, and waits up
// to 30 s until that session's user agent has registered; false when it did not.
bool start_with_user_agent(RegisteredAgent& a, const TestUser& user, const std::string& display);

// The user agent processes of that user (processes with --user-agent on their command line).
std::vector<procfs::Process> user_agents_of(subprocess::UserId uid);
// What the user agents wrote into the user's home (their log files), for failure messages.
std::string user_agent_logs(const TestUser& user);
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace tamber::testing

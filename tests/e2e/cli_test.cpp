// The executable's command line: one-shot commands, their order and exit statuses.
#include <gtest/gtest.h>

#include "platforms/process.hpp"
#include "support/temp_dir.hpp"

namespace sp = tamber::subprocess;

namespace {
sp::Completed agent(std::vector<std::string> args) {
  args.insert(args.begin(), AGENT_BINARY);
  tamber::testing::TempDir dir;
  auto env = sp::current_environment();
  env["CONFIG_DIR"] = dir.path();
  return sp::run(args, {.env = env, .timeout = std::chrono::seconds(30), .cwd = dir.path()});
}
}  // namespace

TEST(AgentCommandLine, MalformedCommandLinesEndWithStatusTwo) {
  for (auto args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--url"}, {"--hash"}}) {
    auto done = agent(args);
    EXPECT_EQ(done.exit_code, 2) << args[0];
    EXPECT_NE(done.err.find("usage: tamberline-agent"), std::string::npos);
    EXPECT_NE(done.err.find("error:"), std::string::npos);
    EXPECT_EQ(done.out, "");
  }
}

TEST(AgentCommandLine, OneShotCommandsInTheirOrder) {
  auto both = agent({"--version", "--list"});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_NE(both.out.find("Loading handlers..."), std::string::npos);
  EXPECT_NE(both.out.find("  call: communication.handlers.call.handle_call"), std::string::npos);
  EXPECT_EQ(both.out.find("version"), std::string::npos);

  auto version = agent({"--version"});
  EXPECT_EQ(version.out, "Tamberline Agent version: 0.0.0.0\n");

  auto update = agent({"--update", "--unregister", "--url", "http://x"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.out, "Error: --update requires both --url and --hash arguments\n");
  EXPECT_EQ(update.err, "");
}

TEST(AgentCommandLine, HelpListsVisibleOptionsOnly) {
  auto help = agent({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Tamberline Agent"), std::string::npos);
  EXPECT_NE(help.out.find("Run in CLI mode without launching user agents"), std::string::npos);
  EXPECT_EQ(help.out.find("--user-agent"), std::string::npos);
  EXPECT_EQ(help.out.find("--config-uuid"), std::string::npos);
}

TEST(AgentCommandLine, UnreadableConfigurationIsAFatalError) {
  tamber::testing::TempDir dir;
  tamber::testing::write_file(dir / "config.toml", "[agent\n");
  auto env = sp::current_environment();
  env["CONFIG_DIR"] = dir.path();
  auto done = sp::run({AGENT_BINARY, "--cli"}, {.env = env, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_NE(done.err.find("ERROR:service:Fatal error: Invalid"), std::string::npos) << done.err;
}

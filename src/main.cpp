// tamberline-agent: one executable for the service process, the user agent and the one-shot
// commands; the command line decides which.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/host.hpp"
#include "service.hpp"
#include "platforms/memory.hpp"
#include "support/sysroot.hpp"
#include "support/tls.hpp"
#include "user_agent/user_agent_client.hpp"

int main(int argc, char** argv) {
  using namespace tamber;
  memory::keep_large_buffers();
  platforms::settle_umask();
  // A child that exits before it has read its input must fail that write, not end the agent.
  // (Children get the default back when they start.)
  std::signal(SIGPIPE, SIG_IGN);
  tls::use_system_trust_store();
  // System files read through another root (a tree of links to the real one, less what a
  // test wants gone): for diagnostics and tests, never set by the package.
  if (const char* root = std::getenv("TAMBERLINE_SYSTEM_ROOT"); root && *root) sysroot::set_root(root);
  if (auto status = cli::parse(argc, argv)) return *status;
  // The one platform object of the process, handed to whatever needs it from here on.
  auto* platform = platforms::get_platform();
  if (auto status = cli::handle(platform)) return *status;
  if (!platform) {
    std::cerr << "Unsupported operating system: " << platforms::get_platform_type() << "\n";
    return 1;
  }
  if (cli::options().user_agent) {
    platform->setup_logging(platforms::LogMode::user_agent, cli::logging_flags());
    const auto& o = cli::options();
    user_agent::StartOptions start{o.ipc_connection_encoded, o.config_uuid_fd, o.session_id};
    const int status = user_agent::run_user_agent(start, *platform);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  platform->setup_logging(cli::options().cli ? platforms::LogMode::cli : platforms::LogMode::service, cli::logging_flags());
  platform->cleanup();
  service::Settings settings;
  settings.without_user_agents = cli::options().cli;
  settings.no_updates = cli::options().no_updates;
  const int status = service::run_service(*platform, settings);
  std::fflush(nullptr);
  // Handler tasks and background threads may still hold work; they must not delay the exit.
  std::_Exit(status);
}

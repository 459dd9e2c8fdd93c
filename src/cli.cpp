#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

#include "communication/command_registry.hpp"
#include "communication/handlers/update.hpp"
#include "communication/handlers/control.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/runtime.hpp"
#include "support/log.hpp"

namespace tamber::cli {
namespace {

Options& mutable_options() {
  static Options o;
  return o;
}

spdlog::logger& logger() { return log::channel("cli"); }

constexpr const char* USAGE =
    "usage: tamberline-agent [-h] [--debug] [--timestamps] [--cli] [--unregister] [--no-updates]\n"
    "                        [--update] [--url URL] [--hash HASH] [--version] [--list]\n";

}  // namespace

platforms::LoggingOptions logging_flags() {
  platforms::LoggingOptions flags;
  flags.debug = options().debug;
  flags.timestamps = options().timestamps;
  return flags;
}

const Options& options() { return mutable_options(); }
void set_options(Options o) { mutable_options() = std::move(o); }

std::optional<int> parse(int argc, char** argv) {
  Options o;
  CLI::App app("Tamberline Agent", "tamberline-agent");
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.add_flag("--debug", o.debug, "Enable debug logging");
  app.add_flag("--timestamps", o.timestamps, "Enable timestamps in logging");
  app.add_flag("--cli", o.cli, "Run in CLI mode without launching user agents");
  app.add_flag("--unregister", o.unregister, "Unregister agent from server");
  app.add_flag("--no-updates", o.no_updates, "Disable automatic agent updates");
  app.add_flag("--update", o.update, "Perform manual update (requires --url and --hash)");
  app.add_option("--url", o.url, "URL of the update package");
  app.add_option("--hash", o.hash, "SHA256 hash of the update package");
  app.add_flag("--version", o.version, "Show version and exit");
  app.add_flag("--list", o.list, "List all registered command handlers");
  // Options by which the service process starts a user agent: accepted, never listed.
  auto* hidden = app.add_option_group("");
  hidden->add_flag("--user-agent", o.user_agent);
  hidden->add_option("--ipc-connection-encoded", o.ipc_connection_encoded);
  // The descriptor the configuration secret waits on (never the secret itself: on the command
  // line it would show in every process listing).
  hidden->add_option("--config-uuid-fd", o.config_uuid_fd);
  hidden->add_option("--session-id", o.session_id);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << USAGE << "tamberline-agent: error: " << e.what() << "\n";
    return 2;
  }
  set_options(std::move(o));
  return std::nullopt;
}

std::optional<int> handle(platforms::AbstractPlatform* platform) {
  const auto& o = options();
  if (o.list) {
    std::cout << "Loading handlers..." << std::endl;
    const auto registry = communication::all_handlers();
    const auto names = registry.types();
    std::cout << "Found " << names.size() << " handlers in registry" << std::endl;
    std::cout << "Registered command handlers:" << std::endl;
    if (names.empty()) std::cout << "  No handlers registered" << std::endl;
    for (const auto& type : names) std::cout << "  " << type << ": " << registry.get_handler(type)->name << std::endl;
    return 0;
  }
  if (o.version) {
    const auto& info = platforms::version_info();
    std::cout << "Tamberline Agent version: " << info.version.value_or("None") << std::endl;
    return 0;
  }
  if (o.update) {
    if (!o.url || !o.hash) {
      std::cout << "Error: --update requires both --url and --hash arguments" << std::endl;
      return 1;
    }
    if (platform) platform->setup_logging(platforms::LogMode::service, logging_flags());
    logger().debug("Starting manual update from {}", *o.url);
    logger().debug("Expected hash: {}", *o.hash);
    try {
      communication::handlers::run_manual_update(platform, *o.url, *o.hash);
      logger().debug("Manual update completed successfully");
      return 0;
    } catch (const std::exception& e) {
      logger().error("Manual update failed: {}", e.what());
      return 1;
    }
  }
  if (o.unregister) {
    if (platform) platform->setup_logging(platforms::LogMode::service, logging_flags());
    logger().debug("Starting manual unregister");
    try {
      communication::handlers::unregister_agent();
      return 0;
    } catch (const std::exception& e) {
      logger().error("Manual unregister failed: {}", e.what());
      return 1;
    }
  }
  return std::nullopt;
}

}  // namespace tamber::cli

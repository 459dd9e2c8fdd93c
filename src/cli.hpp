#pragma once
#include <optional>
#include <string>

#include "platforms/abstract_platform.hpp"

namespace tamber::cli {

// The command line, parsed once at start; read-only afterwards.
struct Options {
  bool debug = false;
  bool timestamps = false;
  bool cli = false;
  bool user_agent = false;
  std::optional<std::string> ipc_connection_encoded;
  std::optional<int> config_uuid_fd;
  std::optional<std::string> session_id;
  bool unregister = false;
  bool no_updates = false;
  bool update = false;
  std::optional<std::string> url;
  std::optional<std::string> hash;
  bool version = false;
  bool list = false;
};

const Options& options();
void set_options(Options options);  // for tests
// What the command line asks of logging (--debug, --timestamps).
platforms::LoggingOptions logging_flags();

// Parses argv into the process-wide options. Answers an exit status when the process must end
// now (help printed: 0; a malformed command line: 2), otherwise nullopt.
std::optional<int> parse(int argc, char** argv);

// Runs the first one-shot command asked for and answers its exit status; nullopt when none.
// The platform is null on a system the agent does not support.
std::optional<int> handle(platforms::AbstractPlatform* platform);

}  // namespace tamber::cli

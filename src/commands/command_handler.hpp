#pragma once
// The simple command channel (execute_command): applications, processes and patches, run
// directly, without the resource commands' cache or install guard. Blocking: call it from a
// worker thread.
#include <string>

#include "support/wire_json.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}

namespace tamber::commands {

class CommandHandler {
 public:
  // The platform runs the tools (null on a system the agent does not support).
  explicit CommandHandler(platforms::AbstractPlatform* platform) : platform_(platform) {}
  // The fixed capability map of this channel (not the register message's).
  static json capabilities();
  // The result object of the command with its args (an object; anything else counts as empty).
  // install_updates installs what it is given: the caller checks the ids against the latest
  // check first.
  json handle(const std::string& command, const json& args);

 private:
  platforms::AbstractPlatform* platform_;
};

}  // namespace tamber::commands

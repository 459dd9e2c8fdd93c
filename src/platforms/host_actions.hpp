#pragma once
// The programs that carry out host actions on each system: power, the DNS cache flush, the
// clean-up of temporary files and the Docker daemon restart. The handlers run them and report;
// which programs, in which order, is the system's business and lives here. The tables of
// Windows and macOS are built and tested on every system.
#include <optional>
#include <string>
#include <vector>

namespace tamber::platforms {

using Command = std::vector<std::string>;

// One step of a chain: when its program is missing and `next_when_missing`, the next is tried.
struct Attempt {
  Command argv;
  bool next_when_missing = false;
};

enum class PowerAction { restart, poweroff, suspend };

struct PowerPlan {
  std::vector<Attempt> chain;    // tried in order until one succeeds
  std::vector<Command> fallback;  // then these, any of them
};

struct DnsFlushPlan {
  std::vector<Command> commands;
  // Each command is tried and a missing or failing one is only logged (the flush is done by
  // whichever resolver the host runs); otherwise every failure is reported.
  bool best_effort = false;
};

struct HostActions {
  PowerPlan (*power)(PowerAction action);
  std::optional<DnsFlushPlan> (*dns_flush)();            // nothing: not supported
  std::optional<std::vector<Command>> (*temp_cleanup)();  // nothing: not supported
  std::vector<Command> (*docker_restart)();
};

// The command as it is, with the agent's full rights, or through sudo without them.
Command privileged(Command argv);

namespace linux_ {
const HostActions& host_actions();
}
namespace win32 {
const HostActions& host_actions();
}
namespace darwin {
const HostActions& host_actions();
}

}  // namespace tamber::platforms

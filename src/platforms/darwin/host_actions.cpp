#include "platforms/host_actions.hpp"

namespace tamber::platforms::darwin {
namespace {

PowerPlan power(PowerAction action) {
  switch (action) {
    case PowerAction::restart:
      return {{{privileged({"reboot"}), false}, {{"reboot"}, false}}, {{"reboot"}, privileged({"reboot"})}};
    case PowerAction::poweroff:
      return {{{privileged({"shutdown", "-h", "now"}), false}, {{"shutdown", "-h", "now"}, false}},
              {{"poweroff"}, privileged({"poweroff"})}};
    case PowerAction::suspend:
      break;
  }
  return {{{{"pmset", "sleepnow"}, false}, {{"osascript", "-e", "tell application \"System Events\" to sleep"}, false}},
          {{"pmset", "sleepnow"}}};
}

std::optional<DnsFlushPlan> dns_flush() {
  return DnsFlushPlan{{privileged({"dscacheutil", "-flushcache"}), privileged({"killall", "-HUP", "mDNSResponder"})}, false};
}

std::optional<std::vector<Command>> temp_cleanup() { return std::nullopt; }

std::vector<Command> docker_restart() {
  return {{"osascript", "-e", "tell application \"Docker Desktop\" to quit"},
          {"sleep", "3"},
          {"osascript", "-e", "tell application \"Docker Desktop\" to activate"}};
}

}  // namespace

const HostActions& host_actions() {
  static const HostActions actions{power, dns_flush, temp_cleanup, docker_restart};
  return actions;
}

}  // namespace tamber::platforms::darwin

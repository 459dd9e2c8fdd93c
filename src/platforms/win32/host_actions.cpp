#include "platforms/host_actions.hpp"

namespace tamber::platforms::win32 {
namespace {

PowerPlan power(PowerAction action) {
  switch (action) {
    case PowerAction::restart:
      return {{{{"shutdown", "/r", "/f", "/t", "0"}, false}}, {{"shutdown", "/r", "/f", "/t", "0"}}};
    case PowerAction::poweroff:
      return {{{{"shutdown", "/s", "/f", "/t", "0"}, false}}, {{"shutdown", "/s", "/f", "/t", "0"}}};
    case PowerAction::suspend:
      break;
  }
  const Command suspend = {"rundll32.exe", "powrprof.dll,SetSuspendState", "0,1,0"};
  return {{{suspend, false}}, {suspend}};
}

std::optional<DnsFlushPlan> dns_flush() {
  return DnsFlushPlan{{{"ipconfig", "/flushdns"}, {"ipconfig", "/registerdns"}, {"ipconfig", "/release"}, {"ipconfig", "/renew"}},
                      false};
}

std::optional<std::vector<Command>> temp_cleanup() { return std::nullopt; }

std::vector<Command> docker_restart() { return {{"net", "stop", "docker"}, {"net", "start", "docker"}}; }

}  // namespace

const HostActions& host_actions() {
  static const HostActions actions{power, dns_flush, temp_cleanup, docker_restart};
  return actions;
}

}  // namespace tamber::platforms::win32

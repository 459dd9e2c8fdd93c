#include "platforms/host_actions.hpp"

#include <filesystem>

namespace tamber::platforms::linux_ {
namespace {

PowerPlan power(PowerAction action) {
  switch (action) {
    case PowerAction::restart:
      return {{{{"systemctl", "reboot"}, true}, {privileged({"reboot"}), false}, {{"reboot"}, false}},
              {{"reboot"}, privileged({"reboot"})}};
    case PowerAction::poweroff:
      return {{{{"systemctl", "poweroff"}, true}, {privileged({"poweroff"}), false}, {{"poweroff"}, false}},
              {{"poweroff"}, privileged({"poweroff"})}};
    case PowerAction::suspend:
      break;
  }
  return {{{{"systemctl", "suspend"}, true},
           {privileged({"systemctl", "suspend"}), false},
           {privileged({"pm-suspend"}), true},
           {privileged({"sh", "-c", "echo mem > /sys/power/state"}), false}},
          {{"systemctl", "suspend"}, privileged({"systemctl", "suspend"})}};
}

std::optional<DnsFlushPlan> dns_flush() {
  return DnsFlushPlan{{{"systemctl", "flush-dns"},
                       {"systemd-resolve", "--flush-caches"},
                       privileged({"systemctl", "restart", "nscd"}),
                       privileged({"systemctl", "restart", "dnsmasq"}),
                       privileged({"systemctl", "restart", "NetworkManager"})},
                      true};
}

std::optional<std::vector<Command>> temp_cleanup() {
  auto exists = [](const char* path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  std::vector<Command> commands;
  commands.push_back({"find", "/tmp", "-type", "f", "-atime", "+7", "-delete"});
  commands.push_back({"find", "/var/tmp", "-type", "f", "-atime", "+7", "-delete"});
  if (exists("/usr/bin/apt-get")) commands.push_back({"apt-get", "clean"});
  if (exists("/usr/bin/yum")) commands.push_back({"yum", "clean", "all"});
  if (exists("/usr/bin/dnf")) commands.push_back({"dnf", "clean", "all"});
  commands.push_back({"find", "/var/log", "-name", "*.log", "-type", "f", "-mtime", "+30", "-delete"});
  commands.push_back({"find", "/var/log", "-name", "*.gz", "-type", "f", "-mtime", "+30", "-delete"});
  if (exists("/home")) commands.push_back({"find", "/home", "-name", ".thumbnails", "-type", "d", "-exec", "rm", "-rf", "{}", "+"});
  commands.push_back({"journalctl", "--vacuum-time=2d"});
  return commands;
}

std::vector<Command> docker_restart() { return {privileged({"systemctl", "restart", "docker"})}; }

}  // namespace

const HostActions& host_actions() {
  static const HostActions actions{power, dns_flush, temp_cleanup, docker_restart};
  return actions;
}

}  // namespace tamber::platforms::linux_

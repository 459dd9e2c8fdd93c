#pragma once
// What the agent asks of the operating system about itself and the host: its rights, its own
// process, other processes' ends, disk space, the network's interfaces and names, and the
// staging of private files. (POSIX implementation: platforms/posix/host.cpp.)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamber::platforms {

// True when the agent runs with the system's full rights.
bool running_privileged();

// The file-mode creation mask. settle_umask, first thing in the process, remembers the mask the
// agent was started with and sets 022 for the process from then on: every program it starts
// (operators' scripts and terminals, tools) inherits the usual mask whatever the agent was
// started with, and its own private files are written with explicit modes. A new file the agent
// creates for an operator takes the mask it was started with (new_file_mode).
void settle_umask();
// 0666 less the mask the agent was started with (0644 before settle_umask).
unsigned new_file_mode();
int own_process_id();
// Everything an inherited descriptor holds, read to its end; the descriptor is closed after.
// Throws when it can't be read.
std::string read_inherited(int fd);

enum class SignalOutcome { sent, no_such_process, denied, failed };
// Asks a process to end (`force`: ends it outright). `error` gets the system's words on failure.
SignalOutcome signal_process(long long pid, bool force, std::string* error = nullptr);

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // to an unprivileged user
  std::uint64_t used = 0;
};
std::optional<DiskSpace> disk_space(const std::string& path);

// The kernel's names for itself and the host (empty when unknown).
struct SystemName {
  std::string system, node, release, version, machine;
};
SystemName system_name();

struct InterfaceAddress {
  enum class Family { ipv4, ipv6, link };
  std::string interface;
  Family family = Family::ipv4;
  int family_number = 0;  // the system's own number for the family, as inventories report it
  std::string address;    // dotted, IPv6 text, or a MAC address for a link
  std::optional<std::string> netmask;
  std::optional<std::string> broadcast;  // IPv4 and links (the link's broadcast MAC)
  std::uint32_t ipv4 = 0, ipv4_netmask = 0;  // host order, IPv4 only (netmask 0 when none)
};
// Every address of every interface, in the system's order. Throws when they cannot be read.
std::vector<InterfaceAddress> interface_addresses();
// The name the system's resolver gives an IPv4 address (host order); empty when none.
std::string reverse_lookup(std::uint32_t ipv4);

// Replaces this process with a new run of its own program and arguments, with nothing open
// but the standard streams. Returns only when that fails: the reason, or nothing when its own
// command line could not be read (and nothing was tried).
std::string restart_self();

// A new file for private data, created in `directory` under `prefix` plus a random part and
// `suffix` (never an existing name or a link), readable by the agent's account only.
struct PrivateFile {
  std::string path;
  int handle = -1;
};
PrivateFile create_private_file(const std::string& directory, const std::string& prefix, const std::string& suffix);
// Appends to it; throws with the system's words.
void write_to(const PrivateFile& file, const char* data, std::size_t size);
// Makes what was written durable; throws with the system's words.
void flush_to_disk(const PrivateFile& file);
// Closes it, and removes it unless `keep`.
void close_private_file(PrivateFile& file, bool keep);
// Puts `text` in place of the file at `path`, readable by the agent's account only: written
// to a new file beside it, made durable and renamed over it, so a reader sees the old file or
// the new one, whole, and a failure leaves the old one. Copies left beside it by a replacement
// that was killed half-way are removed. Throws with the system's words.
void replace_private_file(const std::string& path, const std::string& text);

}  // namespace tamber::platforms

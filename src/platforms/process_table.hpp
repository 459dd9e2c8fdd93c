#pragma once
// The host's processes, read fresh on each call; each system's platform code supplies them
// (on Linux from /proc, through the system root prefix so tests can use a fixture).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamber::platforms::process_table {

struct Process {
  int pid = 0;
  std::string name;   // the command name, completed from the command line when the system cut it
  char state = '?';   // the state letter (R, S, D, Z, T, ...)
  unsigned uid = 0;      // real uid
  std::uint64_t cpu_ticks = 0;   // user + system time, clock ticks
  std::uint64_t start_ticks = 0; // start time after boot, clock ticks
  long threads = 0;
  std::uint64_t rss_bytes = 0;
  std::vector<std::string> cmdline;
};

// One process, or nothing when it has gone (or never was).
std::optional<Process> read_process(int pid);
// Every process, in the order the system lists them; processes that vanish meanwhile are left out.
std::vector<Process> list_processes();

// "running", "sleeping", ... for a state letter; "unknown" for anything else.
std::string state_name(char state);
long clock_ticks_per_second();
// Boot time, seconds since the epoch (0 when unknown).
std::int64_t boot_time();
// The account name of a uid; empty when the user database does not know it.
std::string user_name(unsigned uid);

}  // namespace tamber::platforms::process_table

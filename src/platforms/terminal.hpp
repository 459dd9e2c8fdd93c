#pragma once
// The operating system's interactive terminal: a shell on a terminal device of its own, whose
// output a reader thread hands on as it comes. (POSIX: a pseudo-terminal, in
// platforms/posix/terminal.cpp.)
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/process.hpp"

namespace tamber::platforms {

struct TerminalSpec {
  std::vector<std::string> argv;  // the shell and its arguments
  subprocess::Environment env;
  std::string cwd;
  int cols = 80, rows = 24;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Writes what the device takes at once; the rest (a paste bigger than the line buffer, a
  // busy shell) is left in `data`. False: the shell is gone or the write failed.
  virtual bool write_now(std::string& data) = 0;
  // Writes all of `data`, waiting for room, for at most `limit`. False: not all of it went.
  virtual bool write_all(const std::string& data, std::chrono::milliseconds limit) = 0;
  virtual bool resize(int cols, int rows) = 0;
  // True once the shell has ended and been collected.
  virtual bool shell_exited() = 0;
  // Hangs the shell up, stops the reader and makes sure the shell ends (asking, then forcing).
  virtual void terminate() = 0;
};

// Starts the shell. `on_output` runs on the terminal's reader thread with each piece read.
// Throws when the shell cannot be started.
std::unique_ptr<Terminal> start_terminal(TerminalSpec spec, std::function<void(std::string_view)> on_output);

// The account this process runs as (name and home; empty when unknown).
struct OwnAccount {
  std::string name, home;
};
OwnAccount own_account();

}  // namespace tamber::platforms

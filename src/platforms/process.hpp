#pragma once
// The operating system's process runner, the one way the agent runs outside programs: an
// argument list (never a shell string built from data), a chosen environment, standard input
// from /dev/null unless fed, and a time limit that kills the child's whole process group and
// reaps it. (POSIX implementation: platforms/posix/process.cpp.)
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamber::subprocess {

using Environment = std::map<std::string, std::string>;
using ProcessId = int;
using UserId = unsigned;
using GroupId = unsigned;

// Another account to run the child as: its ids and supplementary groups are set after the
// fork, before the program starts, so no helper program (and no command line) is involved.
struct Credentials {
  UserId uid = 0;
  GroupId gid = 0;
  std::vector<GroupId> groups;
};
// Looks the user up in the user database; nullopt when unknown.
struct Account {
  std::string name;
  std::string home;
  std::string shell;
  Credentials credentials;
};
std::optional<Account> lookup_account(const std::string& name);

struct Options {
  std::optional<Environment> env;          // absent: this process's environment
  std::optional<std::string> input;        // absent: stdin is /dev/null
  // Handed to the child as its descriptor 3, a sealed in-memory file it can read from the start
  // (a script for `bash /dev/fd/3`: text that must not show on a command line, while standard
  // input stays what it would be).
  std::optional<std::string> fd3_input;
  std::chrono::milliseconds timeout{0};    // 0: no limit
  std::optional<std::string> cwd;
  bool capture = true;                     // false: output goes to /dev/null
  bool new_session = false;                // setsid() instead of a new process group
  std::optional<Credentials> as_user;      // absent: this process's own account
  // At the time limit, stop waiting but leave the program running (a package manager must not
  // die mid-install); a thread of this process drains its output and reaps it.
  bool leave_running_on_timeout = false;
};

struct Completed {
  int exit_code = 0;    // the exit status, or -signal when a signal ended the child
  std::string out;
  std::string err;
  std::size_t out_dropped = 0, err_dropped = 0;  // bytes past a cap on what is kept
};

// The program could not be found or started: distinct from a program that ran and failed.
struct ProgramNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The time limit passed; the process group was killed. Holds what was captured until then.
struct TimeoutExpired : std::runtime_error {
  TimeoutExpired(std::string what, std::string out_, std::string err_)
      : std::runtime_error(std::move(what)), out(std::move(out_)), err(std::move(err_)) {}
  std::string out;
  std::string err;
};

Completed run(const std::vector<std::string>& argv, const Options& options = {});

// A started child and this process's ends of its pipes (-1 where there is none), each
// close-on-exec and owned by the caller: the pieces async_run and run are made of.
struct Started {
  ProcessId pid = -1;
  int in = -1, out = -1, err = -1;
};
Started start(const std::vector<std::string>& argv, const Options& options);

// Starts the program in a new session with every standard stream on /dev/null and no other
// descriptor inherited, and returns its process id without waiting; a thread of this process
// reaps it when it ends, so nothing is left behind as a zombie.
int spawn_detached(const std::vector<std::string>& argv, const Options& options = {});

// Resolves a program name against PATH (from env, or this process's); nullopt when missing.
std::optional<std::string> which(const std::string& program, const Environment* env = nullptr);

Environment current_environment();

}  // namespace tamber::subprocess

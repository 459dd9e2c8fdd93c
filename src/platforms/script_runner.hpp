#pragma once
// The one way a script from the server runs, whoever runs it (the service for itself, the
// service for a session's user, a user agent): the script reaches the shell on a descriptor or
// on standard input, never on a command line other users can read; the answer comes when the
// shell exits, even if it left a child running in the background; each stream keeps at most
// MAX_SCRIPT_OUTPUT bytes and a cut one ends with a marker; bytes that are not UTF-8 become
// U+FFFD. The answer is {stdout, stderr, exit_code, duration}.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platforms/process.hpp"
#include "support/async.hpp"
#include "support/wire_json.hpp"

namespace tamber::platforms::scripts {

inline constexpr std::size_t MAX_SCRIPT_OUTPUT = 16u << 20;

enum class Shell { bash, powershell };

struct ScriptRun {
  std::string script;
  Shell shell = Shell::bash;
  subprocess::Environment env;
  // Another account (set in the child before the shell starts); absent: this process's own.
  std::optional<subprocess::Credentials> as_user;
  std::optional<std::string> cwd;
  // Where the duration is counted from (the start of the function that was called).
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Throws std::runtime_error with the texts the server knows when no shell is found
// ("Neither 'bash' nor 'sh' shell is available on this system." and the PowerShell one).
std::string find_shell(Shell shell, const subprocess::Environment* env = nullptr);

awaitable<json> run_script(ScriptRun run);

// The answer's form, for answers made without running anything (no script, a refusal).
json script_result(std::string out, std::string err, int exit_code, double duration);
// A stream as the answer carries it: valid UTF-8, and the marker when bytes were dropped.
std::string with_marker(const std::string& text, std::size_t dropped);
double seconds_since(std::chrono::steady_clock::time_point started);

}  // namespace tamber::platforms::scripts

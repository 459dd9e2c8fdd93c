#include "platforms/script_runner.hpp"

#include <cmath>
#include <stdexcept>

#include "platforms/process_async.hpp"
#include "support/utf8.hpp"

namespace tamber::platforms::scripts {

std::string find_shell(Shell shell, const subprocess::Environment* env) {
  const auto first_of = [env](const char* a, const char* b) {
    auto found = subprocess::which(a, env);
    return found ? found : subprocess::which(b, env);
  };
  if (shell == Shell::bash) {
    if (auto found = first_of("bash", "sh")) return *found;
    throw std::runtime_error("Neither 'bash' nor 'sh' shell is available on this system.");
  }
  if (auto found = first_of("powershell", "pwsh")) return *found;
  throw std::runtime_error("Neither 'powershell' nor 'pwsh' is available on this system.");
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return std::round(s * 100.0) / 100.0;
}

std::string with_marker(const std::string& text, std::size_t dropped) {
  if (dropped == 0) return utf8::sanitize(text);
  return utf8::sanitize(text) + "\n[output truncated: " + std::to_string(dropped) + " more bytes]\n";
}

json script_result(std::string out, std::string err, int exit_code, double duration) {
  json result = json::object();
  result["stdout"] = std::move(out);
  result["stderr"] = std::move(err);
  result["exit_code"] = exit_code;
  result["duration"] = duration;
  return result;
}

namespace {

struct Prepared {
  std::vector<std::string> argv;
  subprocess::Options options;
  subprocess::AsyncOptions how;
};

// Plain code: an initializer list kept in a coroutine frame trips GCC 12 (support/async.hpp).
Prepared prepare(ScriptRun& run) {
  Prepared p;
  const std::string shell = find_shell(run.shell, &run.env);
  if (run.shell == Shell::bash) {
    // From an inherited in-memory file: standard input stays /dev/null, as for `bash -c`.
    p.argv = {shell, std::string("/dev/fd/3")};
    p.options.fd3_input = std::move(run.script);
  } else {
    p.argv = {shell, std::string("-NoProfile"), std::string("-NonInteractive"), std::string("-Command"), std::string("-")};
    p.options.input = std::move(run.script);
  }
  p.options.env = std::move(run.env);
  p.options.as_user = std::move(run.as_user);
  p.options.cwd = std::move(run.cwd);
  p.how.answer_at_exit = true;
  p.how.max_output = MAX_SCRIPT_OUTPUT;
  return p;
}

}  // namespace

awaitable<json> run_script(ScriptRun run) {
  Prepared p = prepare(run);
  const auto started = run.started;
  auto running = subprocess::async_run(std::move(p.argv), std::move(p.options), p.how);
  auto done = co_await std::move(running);
  co_return script_result(with_marker(done.out, done.out_dropped), with_marker(done.err, done.err_dropped), done.exit_code,
                          seconds_since(started));
}

}  // namespace tamber::platforms::scripts

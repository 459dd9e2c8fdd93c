// run_bash_script and run_powershell_script: a script from the server, run in the service's
// context (or handed to the user agent of a session once user agents exist).
#include "runtime/functions/scripting/scripts.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include "platforms/abstract_platform.hpp"
#include "services/user_session_service.hpp"
#include "support/log.hpp"
#include "platforms/process.hpp"
#include "platforms/process_async.hpp"
#include "support/utf8.hpp"

namespace tamber::runtime::functions::scripting {
namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& bash_log() { return log::channel("runtime.functions.scripting.bash"); }
spdlog::logger& powershell_log() { return log::channel("runtime.functions.scripting.powershell"); }

double rounded_seconds(Clock::time_point since) {
  const double s = std::chrono::duration<double>(Clock::now() - since).count();
  return std::round(s * 100.0) / 100.0;
}

// A script's output is kept up to this much per stream; past it the text ends with the marker
// below, so that `yes` cannot grow the agent without bound.
constexpr std::size_t MAX_SCRIPT_OUTPUT = 16u << 20;

std::string with_marker(const std::string& text, std::size_t dropped) {
  if (dropped == 0) return utf8::sanitize(text);
  return utf8::sanitize(text) + "\n[output truncated: " + std::to_string(dropped) + " more bytes]\n";
}

// How the agent's own shells run: answered when the shell exits (a child it left in the
// background goes on running and does not hold the answer), the output capped.
subprocess::AsyncOptions script_run() {
  subprocess::AsyncOptions how;
  how.answer_at_exit = true;
  how.max_output = MAX_SCRIPT_OUTPUT;
  return how;
}

json script_result(const subprocess::Completed& done, Clock::time_point started) {
  return json{{"stdout", with_marker(done.out, done.out_dropped)},
              {"stderr", with_marker(done.err, done.err_dropped)},
              {"exit_code", done.exit_code},
              {"duration", rounded_seconds(started)}};
}

std::string script_arg(const json& args) {
  const json& v = args.at("script");
  if (!v.is_string()) throw std::invalid_argument("script must be a string");
  return v.get<std::string>();
}

bool has_session(const json& args) {
  const json v = args.value("user_session_id", json());
  return !v.is_null() && !(v.is_string() && v.get<std::string>().empty());
}

// The plain (non-coroutine) parts of handing a script over, so the coroutine below only awaits
// (GCC 12: literal arrays, see support/async.hpp).
std::string session_text(const json& args) {
  const json session = args["user_session_id"];
  return session.is_string() ? session.get<std::string>() : wire::dumps(session);
}

json request_context(const std::string& function, const json& args) {
  return json{{"original_function", function},
              {"script_type", function == "run_bash_script" ? "bash" : "powershell"},
              {"call_id", args.value("call_id", json())}};
}

json script_data(const std::string& script) { return json{{"script", script}}; }

void log_sending(spdlog::logger& log, const std::string& prefix, const std::string& kind, const std::string& session) {
  log.info("{} Sending {} script to user agent for session {}", prefix, kind, session);
}

bool taken_over(spdlog::logger& log, const std::string& prefix, const std::optional<json>& answer, const std::string& failure) {
  if (!answer) {
    log.error("{} Failed to send to user agent: {}", prefix, failure);
    return false;
  }
  log.info("{} Command sent to user agent: {}", prefix, wire::dumps(*answer));
  if (answer->is_object() && answer->contains("error") && !(*answer)["error"].is_null() && (*answer)["error"] != "") {
    log.warn("{} User agent connection failed: {}, falling back to service execution", prefix, wire::dumps((*answer)["error"]));
    return false;
  }
  return true;
}

// Hands the script to a session's user agent. True when it took the script over (the answer
// then comes later through the user session service); false to run it here.
awaitable<bool> hand_to_user_agent(spdlog::logger& log, std::string prefix, std::string kind, std::string command,
                                   std::string function, json args, std::string script) {
  auto* uss = services::user_session_service();
  if (!uss || !has_session(args)) co_return false;
  const std::string session = session_text(args);
  log_sending(log, prefix, kind, session);
  std::optional<json> answer;
  std::string failure;
  json data = script_data(script);
  json context = request_context(function, args);
  try {
    answer = co_await uss->send_command_to_user_agent(session, command, std::move(data), std::move(context));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return taken_over(log, prefix, answer, failure);
}

struct ScriptNames {
  std::string prefix, kind, command, function;
};
const ScriptNames BASH{"[BASH]", "bash", "run_bash_script_elevated", "run_bash_script"};
const ScriptNames POWERSHELL{"[POWERSHELL]", "PowerShell", "run_powershell_script_elevated", "run_powershell_script"};

std::optional<std::string> find_shell(const char* first, const char* second) {
  auto shell = subprocess::which(first);
  return shell ? shell : subprocess::which(second);
}

awaitable<json> run_bash_script(Arguments args) {
  const std::string script = script_arg(args);
  const auto shell = find_shell("bash", "sh");
  if (!shell) throw std::runtime_error("Neither 'bash' nor 'sh' shell is available on this system.");
  const auto started = Clock::now();
  auto* platform = platforms::get_platform();
  if (!platform) throw std::runtime_error("Unable to determine platform for clean subprocess execution");
  if (co_await hand_to_user_agent(bash_log(), BASH.prefix, BASH.kind, BASH.command, BASH.function, args, script))
    co_return json(nullptr);
  // The shell reads the script from an inherited in-memory file: on its command line every
  // local user would see it (passwords included) in the process list. Its standard input stays
  // /dev/null, as it would be for `bash -c`.
  std::vector<std::string> argv{*shell, std::string("/dev/fd/3")};
  subprocess::Options options;
  options.fd3_input = script;
  auto done = co_await platform->run_subprocess_clean_async(std::move(argv), std::move(options), script_run());
  co_return script_result(done, started);
}

awaitable<json> run_powershell_script(Arguments args) {
  const std::string script = script_arg(args);
  const auto shell = find_shell("powershell", "pwsh");
  if (!shell) throw std::runtime_error("Neither 'powershell' nor 'pwsh' is available on this system.");
  const auto started = Clock::now();
  if (co_await hand_to_user_agent(powershell_log(), POWERSHELL.prefix, POWERSHELL.kind, POWERSHELL.command,
                                  POWERSHELL.function, args, script))
    co_return json(nullptr);
  std::vector<std::string> argv{*shell, std::string("-NoProfile"), std::string("-NonInteractive"), std::string("-Command"), script};
  subprocess::Options options;
  auto done = co_await subprocess::async_run(std::move(argv), std::move(options), script_run());
  co_return script_result(done, started);
}

}  // namespace

void register_bash_functions(FunctionRegistry& registry) {
  registry.agent_function({"run_bash_script",
                           {{"script", std::nullopt}, {"user_session_id", json(nullptr)}, {"call_id", json(nullptr)}},
                           {"linux", "darwin"},
                           true,
                           R"(
      Run a Bash script (with sh when bash is not installed) and return what it printed.

      Args:
          script: the script text, run by bash in the agent's context (read from a file
                  descriptor, never put on a command line).
          user_session_id: a user session whose user agent should run the script instead.
          call_id: the call's id, used to answer later when a user agent runs the script.

      Returns:
          stdout and stderr (UTF-8, undecodable bytes replaced), exit_code, and duration in
          seconds (two decimals).
      )",
                           run_bash_script});
}

void register_powershell_functions(FunctionRegistry& registry) {
  registry.agent_function({"run_powershell_script",
                           {{"script", std::nullopt}, {"user_session_id", json(nullptr)}, {"call_id", json(nullptr)}},
                           {"windows"},
                           true,
                           R"(
      Run a PowerShell script with powershell (or pwsh) and return what it printed.

      Args:
          script: the script text, run as -NoProfile -NonInteractive -Command script.
          user_session_id: a user session whose user agent should run the script instead.
          call_id: the call's id, used to answer later when a user agent runs the script.

      Returns:
          stdout and stderr (UTF-8, undecodable bytes replaced), exit_code, and duration in
          seconds (two decimals).
      )",
                           run_powershell_script});
}

}  // namespace tamber::runtime::functions::scripting

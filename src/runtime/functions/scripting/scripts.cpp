// run_bash_script and run_powershell_script: a script from the server, run in the service's
// context, or for a user session by that session's user agent (or here as that session's user
// when no user agent takes it).
#include "runtime/functions/scripting/scripts.hpp"

#include <optional>

#include "platforms/abstract_platform.hpp"
#include "services/user_session_service.hpp"
#include "support/log.hpp"
#include "platforms/script_runner.hpp"

namespace tamber::runtime::functions::scripting {
namespace {

spdlog::logger& bash_log() { return log::channel("runtime.functions.scripting.bash"); }
spdlog::logger& powershell_log() { return log::channel("runtime.functions.scripting.powershell"); }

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
awaitable<bool> hand_to_user_agent(services::UserSessionService* uss, spdlog::logger& log, std::string prefix, std::string kind,
                                   std::string command, std::string function, json args, std::string script) {
  if (!uss) co_return false;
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
  std::string prefix, kind, command, function, shell_type;
  platforms::scripts::Shell shell;
  spdlog::logger& (*log)();
};
const ScriptNames BASH{"[BASH]", "bash", "run_bash_script_elevated", "run_bash_script", "bash",
                       platforms::scripts::Shell::bash, bash_log};
const ScriptNames POWERSHELL{"[POWERSHELL]", "PowerShell", "run_powershell_script_elevated", "run_powershell_script",
                             "powershell", platforms::scripts::Shell::powershell, powershell_log};

// A script that names a user session and that no user agent took over runs here, but as that
// session's user, never with the service's rights; a session the platform does not list is an
// error.
awaitable<std::optional<platforms::UserSession>> find_session(platforms::AbstractPlatform* platform, std::string session_id) {
  auto listing = run_blocking([platform] { return platform->get_user_sessions(true); });
  auto sessions = co_await std::move(listing);
  for (auto& s : sessions)
    if (s.session_id == session_id) co_return std::move(s);
  co_return std::nullopt;
}

awaitable<json> run_as_session_user(platforms::AbstractPlatform* platform, spdlog::logger& log, std::string prefix,
                                    std::string shell_type, json args, std::string script) {
  const std::string session_id = session_text(args);
  auto finding = find_session(platform, session_id);
  const auto session = co_await std::move(finding);
  if (!session) throw std::runtime_error("User session " + session_id + " not found");
  log.warn("{} No user agent runs the script for session {}: running it here as its user {}", prefix, session_id,
           session->username);
  auto running = platform->run_script_as_user_elevated(std::move(script), shell_type, session->to_dict());
  co_return co_await std::move(running);
}

// Told by its context where to route: the user agents' service when one runs, the platform.
// `names` is one of the tables above, which outlive every call.
awaitable<Answer> run_script_function(const ScriptNames& names, Arguments args, CallContext context) {
  std::string script = script_arg(args);
  platforms::scripts::ScriptRun run;
  run.shell = names.shell;
  (void)platforms::scripts::find_shell(run.shell);
  const bool bash = run.shell == platforms::scripts::Shell::bash;
  // Bash runs in the platform's clean environment, so it needs the platform from the start.
  if (bash && !context.platform) throw std::runtime_error("Unable to determine platform for clean subprocess execution");
  if (has_session(args)) {
    if (co_await hand_to_user_agent(context.user_sessions, names.log(), names.prefix, names.kind, names.command,
                                    names.function, args, script))
      co_return AnsweredLater{};
    if (!context.platform) throw std::runtime_error("Unable to determine platform for clean subprocess execution");
    auto running = run_as_session_user(context.platform, names.log(), names.prefix, names.shell_type, args, std::move(script));
    co_return co_await std::move(running);
  }
  run.script = std::move(script);
  run.env = bash ? context.platform->get_clean_environment() : subprocess::current_environment();
  auto running = platforms::scripts::run_script(std::move(run));
  co_return co_await std::move(running);
}

awaitable<Answer> run_bash_script(Arguments args, CallContext context) {
  return run_script_function(BASH, std::move(args), context);
}

awaitable<Answer> run_powershell_script(Arguments args, CallContext context) {
  return run_script_function(POWERSHELL, std::move(args), context);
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

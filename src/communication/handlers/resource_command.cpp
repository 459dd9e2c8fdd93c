#include "communication/handlers/resource_command.hpp"

#include "communication/handlers/docker.hpp"
#include "services/docker_service.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "commands/system_commands.hpp"
#include "metadata.hpp"
#include "platforms/abstract_platform.hpp"
#include "platforms/host.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"
#include "platforms/process.hpp"
#include "support/utf8.hpp"

namespace tamber::communication::handlers {

using namespace std::chrono_literals;

namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.resource_command"); }

json status_message(const std::string& status, const std::string& message) {
  return json{{"status", status}, {"message", message}};
}

}  // namespace

json resource_command_reply(const json& resource_id, const json& command_id, const std::string& connector, json result,
                            const std::string& error, json updated_commands, json request_id) {
  json reply = json::object();
  reply["type"] = "set_resource_command_result";
  reply["resource_id"] = resource_id;
  reply["command_id"] = command_id;
  reply["connector_type"] = connector;
  reply["result"] = std::move(result);
  if (!error.empty()) reply["error"] = error;
  if (updated_commands.is_array() && !updated_commands.empty()) reply["updated_commands"] = std::move(updated_commands);
  if (args::truthy(request_id)) reply["request_id"] = std::move(request_id);
  return reply;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Power and maintenance actions

std::string system_name() { return commands::SystemCommands::current_system(); }

using commands::run_clean;

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Starts `job` on the loop after `delay`, so that the acknowledgement reaches the server first.
void schedule(asio::any_io_executor executor, std::chrono::milliseconds delay, std::function<awaitable<void>()> job) {
  asio::co_spawn(
      executor,
      [delay, job = std::move(job)]() -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
        co_await job();
      },
      asio::detached);
}

[[noreturn]] void perform_agent_restart() {
  logger().debug("[agent_command] Performing agent restart now...");
  // The same program and arguments, started afresh (on a failure the service manager brings
  // the service back).
  const std::string failure = platforms::restart_self();
  if (failure.empty()) logger().warn("[agent_command] Could not determine restart method, exiting...");
  else logger().error("[agent_command] Failed to restart: {}", failure);
  std::_Exit(1);
}

// The power actions by the names the server uses.
std::optional<platforms::PowerAction> power_action_named(const std::string& action) {
  if (action == "restart") return platforms::PowerAction::restart;
  if (action == "poweroff") return platforms::PowerAction::poweroff;
  if (action == "suspend") return platforms::PowerAction::suspend;
  return std::nullopt;
}

// Runs a power action's chain; blocking, so it runs on the worker pool.
void perform_power_action(platforms::AbstractPlatform* platform, const std::string& action) {
  if (!platform) {
    logger().error("[agent_command] Unable to determine platform for clean subprocess execution");
    return;
  }
  const platforms::PowerPlan a = platform->host_actions().power(power_action_named(action).value_or(platforms::PowerAction::suspend));
  const std::string& name = action;
  try {
    std::string failure;
    for (std::size_t i = 0; i < a.chain.size(); ++i) {
      const bool last = i + 1 == a.chain.size();
      try {
        const auto done = run_clean(platform, a.chain[i].argv);
        if (done.exit_code == 0) return;
        failure = "Command '" + joined(a.chain[i].argv) + "' returned non-zero exit status " + std::to_string(done.exit_code) +
                  (done.err.empty() ? "" : ": " + utf8::sanitize(done.err));
        if (!last) continue;
      } catch (const subprocess::ProgramNotFound& e) {
        if (!last && a.chain[i].next_when_missing) continue;
        throw;
      }
    }
    logger().error("[agent_command] Failed to execute {} command: {}", name, failure);
    try {
      for (const auto& cmd : a.fallback) {
        try {
          if (run_clean(platform, cmd).exit_code == 0) return;
        } catch (const subprocess::ProgramNotFound&) {
        }
      }
      logger().error("[agent_command] Fallback {} method also failed: no fallback command succeeded", name);
    } catch (const std::exception& e) {
      logger().error("[agent_command] Fallback {} method also failed: {}", name, e.what());
    }
  } catch (const std::exception& e) {
    logger().error("[agent_command] System {} failed: {}", name, e.what());
  }
}

json perform_dns_clear(platforms::AbstractPlatform* platform, const std::string& system) {
  try {
    if (!platform) return status_message("error", "Unable to determine platform");
    const auto plan = platform->host_actions().dns_flush();
    if (!plan) return status_message("error", "DNS cache clearing not supported for system: " + system);
    json executed = json::array(), errors = json::array();
    for (const auto& cmd : plan->commands) {
      const std::string line = joined(cmd);
      if (plan->best_effort) {
        try {
          if (run_clean(platform, cmd, 60s).exit_code == 0) executed.push_back(line + ": success");
          else logger().debug("{}: not available or failed", line);
        } catch (const std::exception&) {
          logger().debug("{}: not available or failed", line);
        }
        continue;
      }
      const auto done = run_clean(platform, cmd, 60s);
      if (done.exit_code == 0) {
        executed.push_back(line + ": success");
      } else {
        const std::string why = utf8::sanitize(done.err.empty() ? "exit status " + std::to_string(done.exit_code) : done.err);
        errors.push_back(line + ": failed - " + why);
        logger().warn("{}: failed - {}", line, why);
      }
    }
    json report = json::object();
    if (!executed.empty()) {
      report["status"] = errors.empty() ? "success" : "partial_success";
      report["message"] = errors.empty() ? std::string("DNS cache cleared")
                                         : "DNS cache cleared (some commands failed: " + std::to_string(errors.size()) + " errors)";
      report["commands_executed"] = executed;
      report["errors"] = errors.empty() ? json(nullptr) : errors;
    } else {
      report["status"] = "error";
      report["message"] = "No DNS cache clearing commands succeeded";
      report["errors"] = errors;
    }
    return report;
  } catch (const std::exception& e) {
    return status_message("error", std::string("DNS cache clear failed: ") + e.what());
  }
}

json perform_cleanup_temp(platforms::AbstractPlatform* platform, const std::string& system) {
  try {
    const auto planned = platform ? platform->host_actions().temp_cleanup() : std::nullopt;
    if (!planned) return json{{"status", "error"}, {"message", "Temporary file cleanup not supported for system: " + system}};
    const std::vector<platforms::Command>& commands = *planned;
    json executed = json::array(), errors = json::array();
    for (const auto& cmd : commands) {
      const std::string line = joined(cmd);
      const bool captured = std::any_of(cmd.begin(), cmd.end(), [](const std::string& a) {
        return a.find("clean") != std::string::npos || a.find("remove") != std::string::npos || a.find("delete") != std::string::npos;
      });
      try {
        const auto done = run_clean(platform, cmd, 60s);
        if (done.exit_code == 0) {
          executed.push_back(line + ": success");
          std::string lower = done.out;
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          if (captured && (lower.find("freed") != std::string::npos || lower.find("removed") != std::string::npos ||
                           lower.find("deleted") != std::string::npos || lower.find("mb") != std::string::npos ||
                           lower.find("gb") != std::string::npos))
            logger().debug("[agent_command] Output: {}", utf8::sanitize(done.out));
        } else {
          executed.push_back(line + ": completed with warnings (exit code " + std::to_string(done.exit_code) + ")");
          logger().warn("{}: completed with warnings (exit code {})", line, done.exit_code);
          if (captured && !done.err.empty()) logger().warn("[agent_command] stderr: {}", utf8::sanitize(done.err));
        }
      } catch (const subprocess::TimeoutExpired&) {
        errors.push_back(line + ": timed out after 60 seconds");
      } catch (const std::exception& e) {
        errors.push_back(line + ": failed - " + e.what());
      }
    }
    json report = json::object();
    if (!executed.empty()) {
      report["status"] = errors.empty() ? "success" : "partial_success";
      report["message"] = errors.empty() ? std::string("Temporary files cleanup completed")
                                         : "Temporary files cleanup completed (some commands had issues: " +
                                               std::to_string(errors.size()) + " warnings)";
      report["commands_executed"] = executed;
      report["warnings"] = errors.empty() ? json(nullptr) : errors;
      report["system"] = system;
    } else {
      report["status"] = "error";
      report["message"] = "No cleanup commands succeeded";
      report["errors"] = errors;
    }
    return report;
  } catch (const std::exception& e) {
    return status_message("error", std::string("Temporary cleanup failed: ") + e.what());
  }
}

// The background half of the DNS flush and the clean-up: run off the loop, outcome logged.
awaitable<void> background_report(std::string what, std::string system, std::function<json(const std::string&)> work) {
  try {
    auto pending = run_long([work, system] { return work(system); });
    json report = co_await std::move(pending);
    if (report.value("status", std::string()) == "success")
      logger().debug("[agent_command] Background {} completed successfully", what);
    else
      logger().warn("[agent_command] Background {} had issues: {}", what, wire::dumps(report));
  } catch (const std::exception& e) {
    logger().error("[agent_command] Background {} failed: {}", what, e.what());
  }
}

json acknowledge(const std::string& message) { return status_message("success", message); }

// The server offers a newer version in answer to a fresh registration, sent first.
json handle_agent_update(const HandlerContext& context, std::optional<awaitable<void>>& send_out) {
  if (!context.host) return status_message("error", "Agent updates are not supported on this platform (no package type available)");
  const json meta = context.host->read();
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string version = meta.value("agent_version", std::string("0.0.0.0"));
  const std::string os_type = lower(meta.value("os_type", std::string()));
  const std::string os_arch = lower(meta.value("os_arch", std::string()));
  auto* platform = context.platform;
  const auto pkg = platform ? platform->get_supported_package_type() : std::nullopt;
  if (!pkg) return status_message("error", "Agent updates are not supported on this platform (no package type available)");
  if (context.reregister) send_out = context.reregister();
  else logger().warn("[agent_command] No websocket available to send registration");
  json r = json::object();
  r["status"] = "success";
  r["message"] = "Update check initiated (current version: " + version +
                 "). If a newer version is available, the update will begin automatically.";
  r["current_version"] = version;
  r["os_type"] = os_type;
  r["os_arch"] = os_arch;
  r["pkg_type"] = *pkg;
  return r;
}

// ---------------------------------------------------------------------------------------------
// The agent command switch

// Runs a system-commands action on the long-work pool, shaping its result; failures become the
// wrapper's error object.
template <typename F>
awaitable<json> wrapped(std::string prefix, std::string failure, F action) {
  return run_long([prefix = std::move(prefix), failure = std::move(failure), action = std::move(action)]() -> json {
    try {
      return action();
    } catch (const std::exception& e) {
      logger().error("{} {}: {}", prefix, failure, e.what());
      return status_message("error", failure + ": " + e.what());
    }
  });
}

awaitable<json> installed_applications(platforms::AbstractPlatform* platform) {
  return wrapped("[system_command]", "Failed to get installed applications", [platform] {
    json apps = commands::SystemCommands(platform).get_installed_applications();
    json r = json::object();
    r["status"] = "success";
    const std::size_t count = apps.size();
    r["applications"] = std::move(apps);
    r["count"] = count;
    return r;
  });
}

awaitable<json> system_assets(platforms::AbstractPlatform* platform) {
  return wrapped("[system_command]", "Failed to get system assets",
                 [platform] { return commands::SystemCommands(platform).get_system_assets(); });
}

awaitable<json> available_updates(platforms::AbstractPlatform* platform) {
  return wrapped("[patch_management]", "Failed to check available updates",
                 [platform] { return commands::SystemCommands(platform).check_available_updates(); });
}

// Whole days, one to ten years; anything else falls back to the default month.
}  // namespace

namespace {

}  // namespace

// Only ids that the latest check offered may be installed: whatever else the server names
// never reaches the package manager.
std::optional<std::string> unknown_update_id(ResultCache& cache, const std::vector<std::string>& ids) {
  const auto checked = cache.latest("check_available_updates");
  if (!checked || !checked->contains("updates")) return ids.empty() ? std::nullopt : std::optional<std::string>(ids.front());
  std::set<std::string> offered;
  for (const auto& u : (*checked)["updates"])
    if (u.is_object() && u.contains("id") && u["id"].is_string()) offered.insert(u["id"].get<std::string>());
  for (const auto& id : ids)
    if (!offered.contains(id)) return id;
  return std::nullopt;
}

namespace {

awaitable<json> install_updates(json params, ResultCache* cache, platforms::AbstractPlatform* platform) {
  std::vector<std::string> ids;
  const json listed = params.value("update_ids", json::array());
  if (listed.is_array())
    for (const auto& id : listed)
      if (id.is_string()) ids.push_back(id.get<std::string>());
  const bool install_all = args::truthy(params.value("install_all", json(false)));
  if (!install_all) {
    if (auto unknown = unknown_update_id(*cache, ids))
      co_return status_message("error", "Update \"" + *unknown + "\" is not among the available updates of the latest check");
  }
  ResultCache::Operation install = [ids, install_all, platform]() -> awaitable<json> {
    auto pending = wrapped("[patch_management]", "Failed to install updates",
                           [ids, install_all, platform] { return commands::SystemCommands(platform).install_updates(ids, install_all); });
    co_return co_await std::move(pending);
  };
  auto pending = cache->run_exclusive("install_updates", install);
  std::optional<json> done = co_await std::move(pending);
  if (!done) {
    logger().warn("[patch_management] Update installation already in progress, rejecting duplicate request");
    co_return status_message("error", "Update installation is already in progress. Please wait for it to complete before starting another.");
  }
  co_return *done;
}

struct SwitchStep {
  std::optional<json> answer;                 // ready now
  std::optional<awaitable<json>> pending;     // or to be awaited
  std::optional<awaitable<void>> send_first;  // a message to send before the answer (agent_update)
};

// The agent command switch: command id -> what it does. An operation answers at once (`answer`),
// or leaves an awaitable (`pending`), possibly with a message to send first (`send_first`).
struct AgentRequest {
  std::string command;
  const json& params;
  const HandlerContext& context;
  asio::any_io_executor executor;
  bool force = false;
  std::string system;
  platforms::AbstractPlatform* platform = nullptr;
  ResultCache* cache = nullptr;
  bool missing(const char* key) const { return !params.contains(key) || !args::truthy(params[key]); }
};
using AgentOperation = void (*)(const AgentRequest& in, SwitchStep& step);

const std::map<std::string, AgentOperation>& agent_operations() {
  static const std::map<std::string, AgentOperation> table = [] {
    std::map<std::string, AgentOperation> t;
    t["get_installed_applications"] = [](const AgentRequest& in, SwitchStep& step) {
      step.pending = in.cache->get_or_execute("get_installed_applications", [p = in.platform] { return installed_applications(p); }, 120.0, in.force);
    };
    t["uninstall_application"] = [](const AgentRequest& in, SwitchStep& step) {
      if (in.missing("application") || !in.params["application"].is_string()) {
        step.answer = status_message("error", "Application name is required");
      } else {
        const std::string name = in.params["application"];
        step.pending = wrapped("[system_command]", "Failed to uninstall application",
                               [name, p = in.platform] { return commands::SystemCommands(p).uninstall_application(name); });
      }
    };
    t["get_running_processes"] = [](const AgentRequest& in, SwitchStep& step) {
      const bool show_all = args::truthy(in.params.value("show_all", json(false)));
      step.pending = wrapped("[system_command]", "Failed to get running processes", [show_all, p = in.platform] {
        json listing = show_all ? commands::SystemCommands(p).get_running_processes(true)
                                : commands::SystemCommands(p).get_running_processes(false, 0.01, 0.1);
        listing["status"] = "success";
        return listing;
      });
    };
    t["kill_process"] = [](const AgentRequest& in, SwitchStep& step) {
      if (in.missing("pid")) {
        step.answer = status_message("error", "Process ID is required");
      } else if (auto pid = args::pid_parameter(in.params["pid"])) {
        const long long id = *pid;
        step.pending = wrapped("[system_command]", "Failed to kill process", [id, p = in.platform] { return commands::SystemCommands(p).kill_process(id); });
      } else {
        step.answer = status_message("error", "Failed to kill process: pid must be a whole number");
      }
    };
    {
      const AgentOperation op = [](const AgentRequest& in, SwitchStep& step) {
        const bool webrtc = in.command == "get_webrtc_sessions";
        step.pending = wrapped("[system_command]", webrtc ? "Failed to get WebRTC sessions" : "Failed to get user sessions",
                               [webrtc, uss = in.context.user_sessions, p = in.platform] {
          commands::SystemCommands system(p);
          json sessions = webrtc ? system.get_webrtc_sessions(uss) : system.get_user_sessions(uss);
          json r = json::object();
          r["status"] = "success";
          const std::size_t count = sessions.size();
          r["sessions"] = std::move(sessions);
          r["count"] = count;
          return r;
        });
      };
      t["get_user_sessions"] = op;
      t["get_webrtc_sessions"] = op;
    }
    t["logoff_session"] = [](const AgentRequest& in, SwitchStep& step) {
      if (in.missing("session_id") || !in.params["session_id"].is_string()) {
        step.answer = status_message("error", "Session ID is required");
      } else {
        const std::string session = in.params["session_id"];
        step.pending = wrapped("[system_command]", "Failed to logoff session",
                               [session, p = in.platform] { return commands::SystemCommands(p).logoff_session(session); });
      }
    };
    t["get_system_assets"] = [](const AgentRequest& in, SwitchStep& step) {
      step.pending = in.cache->get_or_execute("get_system_assets", [p = in.platform] { return system_assets(p); }, 60.0, in.force);
    };
    t["check_available_updates"] = [](const AgentRequest& in, SwitchStep& step) {
      step.pending = in.cache->get_or_execute("check_available_updates", [p = in.platform] { return available_updates(p); }, 300.0, in.force);
    };
    t["install_updates"] = [](const AgentRequest& in, SwitchStep& step) {
      step.pending = install_updates(in.params, in.cache, in.platform);
    };
    t["get_update_history"] = [](const AgentRequest& in, SwitchStep& step) {
      const int days = args::history_days(in.params.value("days", json(30)));
      step.pending = wrapped("[patch_management]", "Failed to get update history", [days, p = in.platform] {
        json history = commands::SystemCommands(p).get_update_history(days);
        return json{{"status", "success"}, {"history", std::move(history)}};
      });
    };
    t["get_pending_reboot_status"] = [](const AgentRequest& in, SwitchStep& step) {
      step.pending = wrapped("[patch_management]", "Failed to check pending reboot status", [p = in.platform] {
        json r = json{{"status", "success"}};
        const json status = commands::SystemCommands(p).get_pending_reboot_status();
        for (auto& [k, v] : status.items()) r[k] = v;
        return r;
      });
    };
    t["chat_with_session"] = [](const AgentRequest& in, SwitchStep& step) {
      if (in.missing("session_id") || !in.params["session_id"].is_string()) {
        step.answer = status_message("error", "Session ID is required");
      } else {
        const std::string session = in.params["session_id"];
        json r = status_message("success", "Chat opened for session " + session);
        r["chat_url"] = "/chat?session=" + session;
        r["action"] = "open_url";
        step.answer = std::move(r);
      }
    };
    t["agent_update"] = [](const AgentRequest& in, SwitchStep& step) {
      try {
        step.answer = handle_agent_update(in.context, step.send_first);
      } catch (const std::exception& e) {
        logger().error("[agent_command] Failed to check for updates: {}", e.what());
        step.answer = status_message("error", std::string("Failed to check for updates: ") + e.what());
      }
    };
    t["agent_restart"] = [](const AgentRequest& in, SwitchStep& step) {
      schedule(in.executor, 2s, []() -> awaitable<void> {
        perform_agent_restart();
        co_return;
      });
      step.answer = acknowledge("Agent restart initiated - connection will be lost momentarily");
    };
    {
      const AgentOperation op = [](const AgentRequest& in, SwitchStep& step) {
        const std::string action = in.command == "agent_restart_system" ? "restart" : in.command == "agent_poweroff_system" ? "poweroff" : "suspend";
        const auto delay = action == "suspend" ? 2s : 3s;
        schedule(in.executor, delay, [action, system = in.system, p = in.platform]() -> awaitable<void> {
          logger().debug("[agent_command] Performing system {} on {}...", action, system);
          auto pending = run_long([action, p] {
            perform_power_action(p, action);
            return 0;
          });
          co_await std::move(pending);
        });
        if (action == "restart") step.answer = acknowledge("System restart initiated on " + in.system + " - system will reboot shortly");
        else if (action == "poweroff") step.answer = acknowledge("System poweroff initiated on " + in.system + " - system will shut down shortly");
        else step.answer = acknowledge("System suspend initiated on " + in.system + " - system will enter sleep mode shortly");
      };
      t["agent_restart_system"] = op;
      t["agent_poweroff_system"] = op;
      t["agent_suspend_system"] = op;
    }
    t["agent_clear_dns"] = [](const AgentRequest& in, SwitchStep& step) {
      schedule(in.executor, 2s, [system = in.system, p = in.platform]() -> awaitable<void> {
        logger().debug("[agent_command] Starting background DNS cache clear on {}...", system);
        return background_report("DNS cache clear", system, [p](const std::string& s) { return perform_dns_clear(p, s); });
      });
      step.answer = acknowledge("DNS cache clear initiated on " + in.system +
                                " - network may briefly disconnect during /release and /renew operations");
    };
    t["agent_cleanup_temp"] = [](const AgentRequest& in, SwitchStep& step) {
      schedule(in.executor, 2s, [system = in.system, p = in.platform]() -> awaitable<void> {
        logger().debug("[agent_command] Starting background temporary files cleanup on {}...", system);
        return background_report("temporary files cleanup", system, [p](const std::string& s) { return perform_cleanup_temp(p, s); });
      });
      step.answer = acknowledge("Temporary files cleanup initiated on " + in.system + " - operation running in background");
    };
    return t;
  }();
  return table;
}

SwitchStep agent_switch(const std::string& command, const json& params, const HandlerContext& context,
                        asio::any_io_executor executor) {
  SwitchStep step;
  const AgentRequest in{command, params, context, std::move(executor), args::truthy(params.value("force_refresh", json(false))),
                        system_name(), context.platform, context.result_cache};
  const auto& operations = agent_operations();
  if (auto it = operations.find(command); it != operations.end()) it->second(in, step);
  else step.answer = status_message("error", "Unknown agent command: " + command);
  return step;
}

awaitable<void> send_agent_reply(ChannelPtr ws, json reply, std::string command_id, std::string resource_id) {
  if (reply.contains("request_id")) logger().info("[agent_command] Including request_id in response: {}", args::text_of(reply["request_id"], "null"));
  else logger().warn("[agent_command] No request_id provided for response to {}", command_id);
  const std::string text = wire::dumps(reply);
  logger().info("[agent_command] Sending response: {}", text.substr(0, 200));
  try {
    co_await ws->send_text(text);
  } catch (const std::exception& e) {
    logger().error("[agent_command] Failed to send command response for {} on {}: {}", command_id, resource_id, e.what());
  }
}

awaitable<void> agent_branch(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  const json resource_id = message.value("resource_id", json(nullptr));
  const json command_id = message.value("command_id", json(nullptr));
  const json request_id = message.value("request_id", json(nullptr));
  const std::string resource = args::text_of(resource_id);
  const std::string command = args::text_of(command_id);
  logger().info("[agent_command] Received agent command: {} for resource: {} (request_id: {})", command, resource,
                args::text_of(request_id));
  std::string check;
  if (!args::truthy(resource_id)) check = "resource_id is required for agent commands";
  else if (!args::truthy(command_id)) check = "command_id is required for agent commands";
  if (!check.empty()) {
    logger().error("[agent_command] {}", check);
    json reply = resource_command_reply("", "", "agent", json::object(), check, json::array(), request_id);
    co_await send_agent_reply(ws, std::move(reply), command, resource);
    co_return;
  }
  json params = message.value("parameters", json::object());
  if (!params.is_object()) params = json::object();
  logger().info("[agent_command] Executing {}...", command);
  json reply;
  try {
    const auto executor = co_await asio::this_coro::executor;
    SwitchStep step = agent_switch(command, params, context, executor);
    std::string send_failure;
    if (step.send_first) {
      // A register that cannot be sent checked nothing: the answer says so.
      try {
        co_await std::move(*step.send_first);
        logger().debug("[agent_command] Registration sent for update check");
      } catch (const std::exception& e) {
        send_failure = e.what();
      }
    }
    if (!send_failure.empty()) {
      logger().error("[agent_command] Failed to check for updates: {}", send_failure);
      step.answer = status_message("error", "Failed to check for updates: " + send_failure);
    }
    json result = step.answer ? std::move(*step.answer) : json();
    if (step.pending) result = co_await std::move(*step.pending);
    logger().info("[agent_command] Command {} completed, sending response", command);
    reply = resource_command_reply(resource_id, command_id, "agent", std::move(result), "", json::array(), request_id);
  } catch (const std::exception& e) {
    logger().error("[agent_command] Failed to execute {} on agent resource {}: {}", command, resource, e.what());
    reply = resource_command_reply(resource_id, command_id, "agent", json::object(), e.what(), json::array(), request_id);
  }
  co_await send_agent_reply(ws, std::move(reply), command, resource);
  logger().info("[agent_command] Response sent for {}", command);
}

awaitable<void> handle_resource_command(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  const std::string connector = args::text_or_empty(message, "connector_type");
  if (connector == "agent") {
    auto pending = agent_branch(std::move(message), context);
    co_await std::move(pending);
  } else if (connector == "docker") {
    auto pending = docker_resource_command(std::move(message), ws, context.platform);
    co_await std::move(pending);
  } else {
    logger().warn("Unsupported connector_type command {}", wire::dumps(message));
  }
}

}  // namespace

void register_resource_command_handlers(HandlerRegistry& registry) {
  registry.command_handler("execute_resource_command", "communication.handlers.resource_command.handle_resource_command",
                           handle_resource_command);
}

}  // namespace tamber::communication::handlers

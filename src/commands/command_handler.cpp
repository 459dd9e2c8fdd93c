#include "commands/command_handler.hpp"

#include "commands/system_commands.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::commands {

namespace {

spdlog::logger& logger() { return log::channel("commands.command_handler"); }

json failure(const std::string& message) { return json{{"status", "error"}, {"message", message}}; }

// A required argument is missing when absent or false-like ("", 0, false, null, empty list).
bool missing(const json& args, const char* key) {
  if (!args.contains(key)) return true;
  const json& v = args[key];
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         ((v.is_string() || v.is_array() || v.is_object()) && v.empty()) || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

json CommandHandler::capabilities() {
  json c = json::object();
  c["terminal"] = true;
  c["file_management"] = true;
  c["applications_management"] = true;
  c["process_management"] = true;
  c["remote_control"] = false;
  c["patch_management"] = true;
  return c;
}

json CommandHandler::handle(const std::string& command, const json& given) {
  const json args = given.is_object() ? given : json::object();
  logger().debug("Handling command: execute_command - {}", command);
  try {
    SystemCommands system(platform_);
    if (command == "get_installed_applications") return json{{"status", "success"}, {"result", system.get_installed_applications()}};
    if (command == "uninstall_application") {
      if (missing(args, "application")) return failure("Application name is required");
      if (!args["application"].is_string()) return failure("Application name must be text");
      return system.uninstall_application(args["application"].get<std::string>());
    }
    if (command == "get_running_processes") return json{{"status", "success"}, {"result", system.get_running_processes(true)}};
    if (command == "kill_process") {
      if (missing(args, "pid")) return failure("PID is required");
      const auto pid = args::pid_parameter(args["pid"]);
      if (!pid) return failure("PID must be a whole number");
      return system.kill_process(*pid);
    }
    if (command == "check_available_updates") return system.check_available_updates();
    if (command == "install_updates") {
      std::vector<std::string> ids;
      const json listed = args.value("update_ids", json::array());
      if (listed.is_array())
        for (const auto& id : listed)
          if (id.is_string()) ids.push_back(id.get<std::string>());
      const json all = args.value("install_all", json(false));
      const bool install_all = all.is_boolean() && all.get<bool>();
      return system.install_updates(ids, install_all);
    }
    if (command == "get_update_history")
      return json{{"status", "success"}, {"history", system.get_update_history(args::history_days(args.value("days", json(30))))}};
    if (command == "get_pending_reboot_status") {
      json r = json{{"status", "success"}};
      const json status = system.get_pending_reboot_status();
      for (const auto& [k, v] : status.items()) r[k] = v;
      return r;
    }
    return failure("Unknown command: " + command);
  } catch (const std::exception& e) {
    logger().error("Error handling command: {}", e.what());
    return failure(e.what());
  }
}

}  // namespace tamber::commands

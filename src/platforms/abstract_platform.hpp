#pragma once
// One object per process hides what differs between operating systems. Linux is complete;
// the other systems plug in behind the same interface.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platforms/host_actions.hpp"
#include "platforms/tray.hpp"
#include "support/async.hpp"
#include "platforms/process.hpp"
#include "platforms/process_async.hpp"
#include "support/wire_json.hpp"

namespace tamber::platforms {

namespace ipc {
class SecureIPCServer;
class SecureIPCClient;
}  // namespace ipc

struct UserSession {
  std::string session_id;
  std::string user_id;
  std::string username;
  std::string session_name;
  bool is_active = true;
  bool is_console = false;
  bool is_remote = false;
  bool is_disconnected = false;
  std::optional<std::string> display;
  std::optional<long long> pid;
  std::string type = "console";
  std::string state = "active";

  json to_dict() const;
};

// Host identity.
std::string get_hostname();
std::string get_operating_system_architecture();
std::string normalize_architecture(std::string machine);
std::string get_platform_type();

// The system's temporary directory (TMPDIR, else /tmp).
std::string temp_directory();
// Where update packages, the install scripts and their log live, a directory private to the
// agent's account (mode 0700): under a service manager that gives the service a state
// directory (STATE_DIRECTORY), its "updates" folder; elsewhere {temp}/tamberline-update.
// Created when missing. Whoever can write there could swap a package between its check and its
// installation, so an existing one that is a link, belongs to someone else or is open to others
// is never used: in the state directory that is an error; in the shared temporary directory a
// new private directory beside it is made instead, so that nobody can block updates by taking
// the name first.
std::string update_directory();
// Where that directory is (or would be), without making it.
std::string update_directory_path();
inline constexpr const char* UPDATE_DIRECTORY_NAME = "tamberline-update";

// A user agent this service started. Signals reach that process only, never a later one that
// got its number; watching it never blocks.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  virtual subprocess::ProcessId pid() const = 0;
  // False once it has exited (it is reaped then).
  virtual bool running() = 0;
  virtual void terminate() = 0;
  virtual void kill() = 0;
  // True when it has exited within the limit.
  virtual awaitable<bool> wait_for(std::chrono::milliseconds limit) = 0;
};

// The session variables a user agent takes over from its session's processes.
const std::vector<std::string>& session_variables();

enum class LogMode { service, cli, user_agent };

struct LoggingOptions {
  bool debug = false;
  bool timestamps = false;
  std::string time_format = "%Y-%m-%d %H:%M:%S";
};

class AbstractPlatform {
 public:
  virtual ~AbstractPlatform() = default;

  virtual std::string get_operating_system() = 0;
  virtual std::string get_operating_system_partition() = 0;
  virtual std::optional<std::string> get_supported_package_type() = 0;
  // `command_line`: what the command line asked for (the environment may add to it).
  virtual void setup_logging(LogMode mode, const LoggingOptions& command_line) = 0;
  // A user agent's log file for the session the service named (after it has registered, so
  // that nothing in the user's home can hold up its start); until then its lines wait.
  virtual void open_user_agent_log(const std::string& session_id) { (void)session_id; }
  virtual void install_update(const std::string& file_path) = 0;
  virtual void cleanup() = 0;
  virtual subprocess::Environment get_clean_environment() = 0;
  virtual std::vector<UserSession> get_user_sessions(bool include_non_gui = false) = 0;
  // The same, or nullopt when the listing could not be made whole (a system too busy to run its
  // tools): whoever acts on what is missing from a listing must not take that for "no sessions".
  virtual std::optional<std::vector<UserSession>> read_user_sessions(bool include_non_gui = false) {
    return get_user_sessions(include_non_gui);
  }
  // The local channel to the user agents, on the given event loop. The agent id is kept for
  // the logs and plays no part in the protocol.
  virtual std::shared_ptr<ipc::SecureIPCServer> create_secure_ipc_server(asio::any_io_executor executor,
                                                                         std::string agent_id) = 0;
  virtual std::shared_ptr<ipc::SecureIPCClient> create_secure_ipc_client(asio::any_io_executor executor,
                                                                         std::string agent_id) = 0;
  // Starts a user agent in the session, as the session's user. The configuration secret
  // reaches it on an inherited descriptor (never its command line or environment). nullptr
  // when nothing was started (logged).
  virtual std::unique_ptr<AgentProcess> launch_user_agent(const UserSession& session, const std::string& connection_info,
                                                          const std::string& config_secret) = 0;
  virtual std::string get_current_session_id() = 0;
  // The programs behind power, DNS flush, clean-up and Docker restart on this system.
  virtual const HostActions& host_actions() = 0;
  // The tray icon of a user's session (session data {id, user: {name, email}}, the management
  // server's web address, the agent's id); none where the system has no tray.
  virtual std::unique_ptr<tray::Tray> create_tray(const json& session_data, const std::string& server_url,
                                                  const std::string& agent_id) {
    (void)session_data, (void)server_url, (void)agent_id;
    return nullptr;
  }
  virtual json get_current_session_info() = 0;
  // Runs a script with the rights of the session's user; answers stdout, stderr, exit_code
  // and duration.
  virtual awaitable<json> run_script_as_user_elevated(std::string script, std::string shell_type,
                                                      json session_info) = 0;

  // Runs a program to completion with the clean environment unless options name another.
  subprocess::Completed run_subprocess_clean(const std::vector<std::string>& command,
                                             subprocess::Options options = {});
  // The same, awaited on the event loop: the child's pipes and exit are watched there, so the
  // loop goes on serving other tasks meanwhile and no thread waits for the child.
  awaitable<subprocess::Completed> run_subprocess_clean_async(std::vector<std::string> command,
                                                              subprocess::Options options = {},
                                                              subprocess::AsyncOptions how = {});
};

// The command line's --debug and --timestamps, joined with DEBUG, TIMESTAMPS and
// TIMESTAMP_FORMAT from the environment.
LoggingOptions logging_options(const LoggingOptions& command_line);
bool env_flag(const char* name);

// The channels limited to warnings when the level is debug.
const std::vector<std::string>& noisy_channels();

// The process-wide platform object; nullptr on a system the agent doesn't support.
AbstractPlatform* get_platform();

}  // namespace tamber::platforms

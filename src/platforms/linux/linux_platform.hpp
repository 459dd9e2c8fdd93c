#pragma once
#include <spdlog/sinks/ringbuffer_sink.h>

#include "platforms/abstract_platform.hpp"
#include "support/log.hpp"

namespace tamber::platforms::linux_ {

inline constexpr const char* DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class LinuxPlatform : public AbstractPlatform {
 public:
  std::string get_operating_system() override;
  std::string get_operating_system_partition() override { return "/"; }
  std::optional<std::string> get_supported_package_type() override;
  void setup_logging(LogMode mode, const LoggingOptions& command_line) override;
  void open_user_agent_log(const std::string& session_id) override;
  void install_update(const std::string& file_path) override;
  void cleanup() override;
  subprocess::Environment get_clean_environment() override;
  std::vector<UserSession> get_user_sessions(bool include_non_gui = false) override;
  std::optional<std::vector<UserSession>> read_user_sessions(bool include_non_gui = false) override;
  std::shared_ptr<ipc::SecureIPCServer> create_secure_ipc_server(asio::any_io_executor executor,
                                                                 std::string agent_id) override;
  std::shared_ptr<ipc::SecureIPCClient> create_secure_ipc_client(asio::any_io_executor executor,
                                                                 std::string agent_id) override;
  std::unique_ptr<AgentProcess> launch_user_agent(const UserSession& session, const std::string& connection_info,
                                                  const std::string& config_secret) override;
  std::string get_current_session_id() override;
  const HostActions& host_actions() override { return linux_::host_actions(); }
  std::unique_ptr<tray::Tray> create_tray(const json& session_data, const std::string& server_url,
                                          const std::string& agent_id) override;
  json get_current_session_info() override;
  awaitable<json> run_script_as_user_elevated(std::string script, std::string shell_type,
                                              json session_info) override;

  // True on WSL, in a container, or in an SSH login without X forwarding.
  bool is_headless();

  // The directory the agent's own runtime files live in; PATH entries under it are dropped
  // from child environments. Empty: the agent has none (a plain native build).
  void set_runtime_dir(std::string dir) { runtime_dir_ = std::move(dir); }

 private:
  // False when the listing is incomplete (loginctl could not run, or not for every session).
  bool list_sessions(bool include_non_gui, std::vector<UserSession>& sessions);
  std::string runtime_dir_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> early_lines_;  // a user agent's lines before its file
  log::Settings user_agent_log_settings_;
  bool launch_debug_ = false;  // the service runs with --debug: so do its user agents
};

// What a login of that user would start with (HOME, USER, PATH, the locale, the runtime
// directory, the session's display), and nothing of the service's own environment.
subprocess::Environment account_environment(const subprocess::Account& account, const json& session_info);

// The session variables found in the environments of that user's session processes (at most
// ten of them, the likeliest first); only processes whose real uid is `uid` are read.
subprocess::Environment discover_session_environment(subprocess::UserId uid);

// Whether a display is a local X server run by root or by that user (whose socket says so).
bool x_display_of(const std::string& display, subprocess::UserId uid);
// Whether a Wayland display is a plain socket name of that user's, in its runtime directory.
bool wayland_socket_of(const std::string& name, subprocess::UserId uid);

// The descriptor on which a launched user agent reads its configuration secret.
inline constexpr int CONFIG_SECRET_FD = 3;

// The detached installer script for a package kind ("deb" or "rpm").
std::string update_script(const std::string& kind, const std::string& package, const std::string& log_file);

// Reads KEY=VALUE from an os-release text, quotes removed.
std::optional<std::string> os_release_value(const std::string& text, const std::string& key);

}  // namespace tamber::platforms::linux_

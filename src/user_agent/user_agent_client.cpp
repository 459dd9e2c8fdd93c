#include "user_agent/user_agent_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "communication/dispatcher.hpp"
#include "platforms/host.hpp"
#include "platforms/secure_ipc.hpp"
#include "platforms/signals.hpp"
#include "support/base64.hpp"
#include "support/json_args.hpp"
#include "support/log.hpp"

namespace tamber::user_agent {
namespace {

spdlog::logger& logger() { return log::channel("user_agent.user_agent_client"); }

// The session sent with `register`, from the command line alone.
json registration_session(const std::string& id) {
  platforms::UserSession s;
  s.session_id = id;
  s.user_id = id;
  s.username = "placeholder";
  s.session_name = "Session " + id;
  s.is_active = true;
  s.is_console = true;
  json d = s.to_dict();
  d["display"] = "";
  return d;
}

json working_session(const json& from_config) {
  platforms::UserSession s;
  s.session_id = from_config.value("session_id", std::string());
  s.user_id = from_config.value("user_id", std::string());
  s.username = from_config.value("username", std::string());
  s.session_name = from_config.value("session_name", std::string());
  s.is_active = from_config.value("is_active", true);
  s.is_console = from_config.value("is_console", false);
  s.is_remote = from_config.value("is_remote", false);
  s.display = from_config.contains("display") && from_config["display"].is_string() ? from_config["display"].get<std::string>()
                                                                                       : std::string();
  return s.to_dict();
}

awaitable<void> run_command(json message, communication::HandlerContext context, UserAgent* agent) {
  const auto command = commands::name_of(message);
  auto typed = commands::read(message);
  if (std::holds_alternative<commands::Unknown>(typed)) {
    logger().warn("[USER_AGENT] Unknown command: {}", command);
    co_return;
  }
  logger().info("[USER_AGENT] Found handler for command: {}, executing...", command);
  try {
    auto handling = handle_command(std::move(typed), std::move(context), *agent);
    co_await std::move(handling);
    logger().info("[USER_AGENT] Handler for command {} completed successfully", command);
  } catch (const std::exception& e) {
    logger().error("[USER_AGENT] Handler for command {} raised exception: {}", command, e.what());
  }
}

// The session as the tray shows it: its id and its user (the e-mail field names the user in
// this session).
json tray_session(const json& working, const std::string& session_id) {
  const std::string user = working.is_object() ? working.value("username", std::string()) : std::string();
  json session = json::object();
  session["id"] = session_id;
  session["user"] = json{{"name", user}, {"email", user + "@" + session_id}};
  return session;
}

struct Inputs {
  std::string connection_info;
  std::string secret;
  std::string session_id;
};

awaitable<int> run(Inputs in, asio::io_context& loop, platforms::AbstractPlatform* platform) {
  AsyncEvent& shutdown = platforms::signals::create_shutdown_signal(loop);
  AsyncEvent stop(loop.get_executor());
  WebRTCService webrtc(loop.get_executor());
  // Made here and handed to every command: nothing of it is process-wide.
  UserAgent agent;
  agent.stop = &stop;
  agent.webrtc = &webrtc;

  logger().info("Using session ID from CLI args: {}", in.session_id);
  auto client = platform->create_secure_ipc_client(loop.get_executor(), "user_agent");
  logger().info("Retrieving service config to get encryption key");
  std::optional<json> config;
  try {
    auto fetching = platforms::ipc::fetch_service_config(in.connection_info, in.secret);
    config = co_await std::move(fetching);
  } catch (const std::exception& e) {
    logger().error("Error in bootstrap config retrieval: {}", e.what());
  }
  if (!config || !config->is_object()) {
    platform->open_user_agent_log(in.session_id);
    logger().error("Failed to retrieve service config from IPC server");
    co_return 1;
  }
  const auto wrapped = config->value("encryption_key", std::string());
  const auto key = base64::decode(wrapped);
  if (wrapped.empty() || !key) {
    logger().error("No encryption key found in service config");
    co_return 1;
  }
  logger().debug("Encryption key of {} characters received", key->size());

  logger().info("Connecting to IPC server with session ID: {}", in.session_id);
  auto session = registration_session(in.session_id);
  auto connecting = client->connect(in.connection_info, *key, std::move(session));
  const bool connected = co_await std::move(connecting);
  platform->open_user_agent_log(in.session_id);
  if (!connected) {
    logger().error("Failed to connect to service agent via IPC");
    co_return 1;
  }

  communication::HandlerRegistry types;
  communication::Dispatcher::Options how;
  // Each command runs as a task of its own: a long script never holds up `shutdown`.
  how.policy = communication::Dispatcher::Policy::concurrent;
  how.role = communication::Role::user_agent;
  how.platform = platform;
  how.shutdown = &stop;
  how.log_channel = "user_agent.user_agent_client";
  // A plain lambda: the coroutine it starts is handed the agent, never the lambda's captures.
  const communication::Handler by_command = [&agent](json message, communication::HandlerContext context) {
    return run_command(std::move(message), std::move(context), &agent);
  };
  types.command_handler("command", "user_agent.user_agent_client.command", by_command);
  types.command_handler("command_request", "user_agent.user_agent_client.command", by_command);
  communication::Dispatcher dispatcher(loop.get_executor(), types, how);
  client->set_message_handler([&dispatcher, client](json message) {
    const auto type = message.value("type", std::string());
    logger().info("[USER_AGENT] Received IPC message: type={}, command={}, data_keys={}", type,
                  args::text_of(message.value("command", json())), wire::dumps(args::data_keys(message)));
    if (type == "registered") {
      logger().debug("Registration confirmed by IPC server");
      return;
    }
    if (type != "command" && type != "command_request" && !message.contains("command")) {
      logger().debug("Received {} message", type);
      return;
    }
    if (type != "command" && type != "command_request") message["type"] = "command";
    dispatcher.dispatch_parsed(std::move(message), client);
  });

  if (!config->contains("session") || !(*config)["session"].is_object()) {
    logger().error("No session info in config - cannot start user agent");
    client->disconnect();
    co_return 1;
  }
  agent.working_session = working_session((*config)["session"]);
  logger().info("Using full session info from service config");
  logger().debug("Retrieved configuration settings from service config: {}",
                wire::dumps(config->value("configuration_settings", json::object())));
  // The tray icon runs on a thread of its own until the stop below.
  std::unique_ptr<platforms::tray::Tray> tray;
  std::thread tray_thread;
  if (platforms::running_privileged()) {
    logger().warn("Running as root/sudo - tray icon cannot access user GUI session and will be disabled");
    logger().info("To use tray icon functionality, run the agent without sudo as the logged-in user");
  } else {
    tray = platform->create_tray(tray_session(agent.working_session, in.session_id), config->value("server_url", std::string()),
                                 config->value("agent_id", std::string("unknown-agent")));
    if (tray) tray_thread = std::thread([t = tray.get()] { t->start(); });
    else logger().warn("Tray icon support is not available on this system - continuing without tray support");
  }
  logger().info("User Agent Client started successfully");

  using namespace asio::experimental::awaitable_operators;
  co_await (shutdown.wait() || stop.wait() || client->wait_closed());
  int status = 0;
  if (shutdown.is_set()) {
    logger().info("User Agent received shutdown signal, stopping client...");
  } else if (agent.shutdown_requested) {
    logger().info("User Agent shutdown requested via IPC, stopping client...");
  } else {
    // Without its link the agent can do nothing: it ends, and the service starts a new one.
    logger().error("The link to the service was lost, stopping client...");
    status = LINK_LOST;
  }
  logger().info("Stopping User Agent Client");
  if (tray) {
    tray->stop();
    if (tray_thread.joinable()) tray_thread.join();
  }
  co_await dispatcher.cancel_all(std::chrono::seconds(2));
  auto ending_sessions = webrtc.stop_all_sessions();
  co_await std::move(ending_sessions);
  agent.webrtc = nullptr;
  client->disconnect();
  logger().info("User Agent Client stopped");
  agent.stop = nullptr;
  co_return status;
}

}  // namespace

int run_user_agent(const StartOptions& options, platforms::AbstractPlatform& platform) {
  logger().info("Starting User Agent Client mode");
  if (!options.ipc_connection_encoded || !options.config_uuid_fd || !options.session_id) {
    platform.open_user_agent_log(options.session_id.value_or("unknown"));
    logger().error("Missing required CLI arguments: --ipc-connection-encoded, --config-uuid-fd, and --session-id");
    return 1;
  }
  Inputs in;
  const auto info = base64::decode(*options.ipc_connection_encoded);
  if (!info) {
    logger().error("Failed to decode base64 IPC connection info: not standard base64");
    return 1;
  }
  in.connection_info = *info;
  in.session_id = *options.session_id;
  try {
    in.secret = platforms::read_inherited(*options.config_uuid_fd);
  } catch (const std::exception& e) {
    platform.open_user_agent_log(in.session_id);
    logger().error("Failed to read the configuration secret: {}", e.what());
    return 1;
  }
  while (!in.secret.empty() && (in.secret.back() == '\n' || in.secret.back() == '\r')) in.secret.pop_back();

  asio::io_context loop(1);
  int status = 1;
  auto running = run(std::move(in), loop, &platform);
  asio::co_spawn(loop, std::move(running), [&](std::exception_ptr e, int s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        logger().error("User agent client error: {}", error.what());
      }
      status = 1;
    } else {
      status = s;
    }
    loop.stop();
  });
  loop.run();
  platforms::signals::reset_shutdown_signal();
  return status;
}

}  // namespace tamber::user_agent

#pragma once
// What a handler may use besides its message. The dispatcher builds one for every message, so a
// handler learns where it runs and how to answer from here, never from process-wide state.
#include <functional>
#include <memory>

#include "support/message_channel.hpp"
#include "support/async.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}
namespace tamber::services {
class UserSessionService;
class ResultCache;
}
namespace tamber::services::net_discover {
class ScanResources;
}
namespace tamber::metrics {
class MetricStore;
}
namespace tamber::metadata {
class HostMetadata;
}
namespace tamber::runtime {
class FunctionRegistry;
class FunctionState;
}

namespace tamber::communication {

// The process a handler runs in: the service, or a user agent in a user's session.
enum class Role { service, user_agent };

// What the process makes once, where it is assembled (the service's run, the user agent's
// entry), and hands to every handler; each lives as long as the process serves messages. A
// field is null where the process has none of it.
struct Components {
  // Null on a system the agent does not support.
  platforms::AbstractPlatform* platform = nullptr;
  // The host description of register messages and metrics replies.
  const metadata::HostMetadata* host = nullptr;
  // The agent functions the server may call, and what they keep between calls (terminals,
  // transfers; shared with the calls' work on the worker pools, which may end after the link).
  const runtime::FunctionRegistry* functions = nullptr;
  std::shared_ptr<runtime::FunctionState> function_state;
  // The user agents of the users' sessions; null where none run (--cli, a user agent).
  services::UserSessionService* user_sessions = nullptr;
  // What network scans share (their pool, vendors), held also by a scan while it runs.
  std::shared_ptr<services::net_discover::ScanResources> network_scans;
  // The service's own objects: the resource commands' cache and the metric store (null in a
  // user agent).
  services::ResultCache* result_cache = nullptr;
  metrics::MetricStore* metrics = nullptr;
};

struct HandlerContext : Components {
  // Replies go here: the link the message came on. Null where a handler runs without one (the
  // one-shot --unregister).
  ChannelPtr channel;
  Role role = Role::service;
  // Set to end the process in order; null without one.
  AsyncEvent* shutdown = nullptr;
  // Sends a fresh registration on this link (throws when it cannot be sent); empty where the
  // link has no registration.
  std::function<awaitable<void>()> reregister;
};

}  // namespace tamber::communication

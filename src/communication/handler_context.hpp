#pragma once
// What a handler may use besides its message. The dispatcher builds one for every message, so a
// handler learns where it runs and how to answer from here, never from process-wide state.
#include <functional>

#include "support/message_channel.hpp"
#include "support/async.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}
namespace tamber::services {
class UserSessionService;
class ResultCache;
}
namespace tamber::metrics {
class MetricStore;
}

namespace tamber::communication {

// The process a handler runs in: the service, or a user agent in a user's session.
enum class Role { service, user_agent };

struct HandlerContext {
  // Replies go here: the link the message came on. Null where a handler runs without one (the
  // one-shot --unregister).
  ChannelPtr channel;
  Role role = Role::service;
  // Null on a system the agent does not support.
  platforms::AbstractPlatform* platform = nullptr;
  // The user agents of the users' sessions; null where none run (--cli, a user agent).
  services::UserSessionService* user_sessions = nullptr;
  // The service's own objects: the resource commands' cache and the metric store (null in a
  // user agent).
  services::ResultCache* result_cache = nullptr;
  metrics::MetricStore* metrics = nullptr;
  // Set to end the process in order; null without one.
  AsyncEvent* shutdown = nullptr;
  // Sends a fresh registration on this link (its failures are logged, not thrown); empty where
  // the link has no registration.
  std::function<awaitable<void>()> reregister;
};

}  // namespace tamber::communication

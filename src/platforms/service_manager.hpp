#pragma once
// Telling the service manager how the service is doing: that it is up, that its event loop
// still turns (the watchdog), that it is stopping. Nothing is sent where no manager listens.
#include <chrono>
#include <optional>
#include <string_view>

#include "support/async.hpp"

namespace tamber::platforms::service_manager {

// Sends one state line ("READY=1", "STOPPING=1", "WATCHDOG=1"); false when nobody listens.
bool notify(std::string_view state);

// How often the manager wants to hear from the watchdog (its limit), when it wants to at all.
std::optional<std::chrono::microseconds> watchdog_limit();

// Feeds the watchdog from the event loop at half its limit until stop is set: a loop that is
// stuck stops feeding it, and the manager restarts the service.
awaitable<void> feed_watchdog(AsyncEvent& stop);

}  // namespace tamber::platforms::service_manager

#include "communication/handlers/net_discover.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "platforms/host.hpp"
#include "services/net_discover/discovery.hpp"
#include "support/async.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers::net_discover {

using namespace std::chrono_literals;
using namespace services::net_discover;

namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.net_discover"); }

}  // namespace

namespace {

PlatformFacts current_platform_facts() {
  PlatformFacts facts;
#if defined(__linux__)
  facts.os = "Linux";
#elif defined(__APPLE__)
  facts.os = "Darwin";
#elif defined(_WIN32)
  facts.os = "Windows";
#endif
  facts.root = platforms::running_privileged();
  return facts;
}

struct RunState {
  Seen seen;
};

awaitable<void> handle_net_discover(json message, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  logger().debug("[net_discover] Starting network discovery");
  json reply = json::object();
  reply["type"] = "set_net_discover_result";
  reply["result"] = json::array();
  std::optional<std::string> failure;
  const json max_value = message.value("max_hosts", json(nullptr));
  int max_hosts = 0;
  if (max_value.is_number_integer() && max_value.get<std::int64_t>() >= 0)
    max_hosts = static_cast<int>(std::min<std::int64_t>(max_value.get<std::int64_t>(), 1 << 30));
  else if (!max_value.is_null())
    failure = "max_hosts must be a whole number of 0 or more";

  if (!failure && !check_platform_support(current_platform_facts())) failure = "Insufficient privileges or unsupported platform";
  if (!failure) {
    auto state = std::make_shared<RunState>();
    // (a context made without the service's makes its own)
    const auto resources = context.network_scans ? context.network_scans : std::make_shared<services::net_discover::ScanResources>();
    const auto ex = co_await asio::this_coro::executor;
    try {
      const auto networks = local_networks();
      logger().debug("[net_discover] Found {} networks to scan", networks.size());
      for (const LocalNetwork& target : networks) {
        const std::string name = target.network.text();
        logger().debug("[net_discover] Scanning network: {}", name);
        // The scan runs on a worker of the long-work pool; when the dispatcher cancels this run, the wait
        // ends at once and the scan stops at its next look at the flag.
        auto scan = run_blocking_cancellable(ex, [state, target, max_hosts, resources](const Cancel& cancel) {
          return arp_scan(target, 1s, cancel, max_hosts, state->seen, *resources);
        }, long_pool());
        std::vector<Device> devices;
        bool cancelled = false;
        try {
          devices = co_await std::move(scan);
        } catch (const boost::system::system_error& e) {
          if (e.code() != asio::error::operation_aborted) throw;
          cancelled = true;
        }
        if (cancelled) {
          logger().debug("[arp] ARP scan cancelled for network {}", name);
          logger().debug("[net_discover] Network discovery cancelled");
          co_return;
        }
        for (const Device& d : devices) {
          boost::system::error_code bad;
          const auto address = boost::asio::ip::make_address_v4(d.ip, bad);
          if (!bad) state->seen.insert(address.to_uint());
          reply["result"].push_back(to_json(d));
        }
        logger().debug("[net_discover] Found {} devices on {}", devices.size(), name);
      }
      logger().info("[net_discover] Discovery complete. {} total devices found.", reply["result"].size());
    } catch (const std::exception& e) {
      logger().error("[net_discover] Network discovery failed: {}", e.what());
      failure = e.what();
    }
  }
  if (failure) {
    reply["result"] = json::array();
    reply["error"] = *failure;
  }
  bool sent = false;
  std::string send_error;
  try {
    auto sending = ws->send_text(wire::dumps(reply));
    co_await std::move(sending);
    sent = true;
  } catch (const std::exception& e) {
    send_error = e.what();
  }
  if (!sent) {
    // The failure reply is tried once; if the connection is gone, the dispatcher logs it.
    json failed = json::object();
    failed["type"] = "set_net_discover_result";
    failed["result"] = json::array();
    failed["error"] = send_error;
    auto sending = ws->send_text(wire::dumps(failed));
    co_await std::move(sending);
  }
}

}  // namespace

void register_net_discover_handlers(HandlerRegistry& registry) {
  registry.command_handler("net_discover", "communication.handlers.net_discover.handle_net_discover", handle_net_discover);
}

}  // namespace tamber::communication::handlers::net_discover

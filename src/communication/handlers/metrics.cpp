#include "communication/handlers/metrics.hpp"

#include "metadata.hpp"
#include "metrics/metric_store.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {
namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.metrics"); }

json metrics_reply(const metrics::MetricStore& store, const metadata::HostMetadata& host) {
  const json snapshot = store.get_data();
  logger().debug("Get core metrics response: {}", wire::dumps(snapshot));
  json reply = json::object();
  reply["type"] = "set_core_metrics";
  reply["metadata"] = host.read();
  reply["result"] = snapshot;
  return reply;
}

awaitable<void> handle_get_core_metrics(json, HandlerContext context) {
  const ChannelPtr ws = context.channel;
  const json reply = metrics_reply(*context.metrics, *context.host);
  co_await ws->send(reply);
}

}  // namespace

void register_metrics_handlers(HandlerRegistry& r) {
  r.command_handler("get_core_metrics", "communication.handlers.metrics.handle_get_core_metrics", handle_get_core_metrics);
}

}  // namespace tamber::communication::handlers

#include "communication/command_registry.hpp"

#include <mutex>

#include "communication/handlers/call.hpp"
#include "communication/handlers/control.hpp"
#include "communication/handlers/metrics.hpp"
#include "communication/handlers/docker.hpp"
#include "communication/handlers/get_resource_commands.hpp"
#include "communication/handlers/k8s_discover.hpp"
#include "communication/handlers/net_discover.hpp"
#include "communication/handlers/net_http_req.hpp"
#include "communication/handlers/resource_command.hpp"
#include "communication/handlers/system_command.hpp"
#include "communication/handlers/update.hpp"
#include "communication/handlers/webrtc.hpp"

namespace tamber::communication {

void HandlerRegistry::command_handler(const std::string& type, std::string name, Handler fn) {
  table_[type] = HandlerEntry{std::move(name), std::move(fn)};
}

const HandlerEntry* HandlerRegistry::get_handler(const std::string& type) const {
  auto it = table_.find(type);
  return it == table_.end() ? nullptr : &it->second;
}

std::vector<std::string> HandlerRegistry::types() const {
  std::vector<std::string> out;
  for (const auto& [type, entry] : table_) out.push_back(type);
  return out;
}

HandlerRegistry all_handlers() {
  HandlerRegistry r;
  handlers::register_call_handlers(r);
  handlers::register_control_handlers(r);
  handlers::register_metrics_handlers(r);
  handlers::register_resource_command_handlers(r);
  handlers::register_net_http_req_handlers(r);
  handlers::net_discover::register_net_discover_handlers(r);
  handlers::register_docker_handlers(r);
  handlers::register_system_command_handlers(r);
  handlers::register_get_resource_commands_handlers(r);
  handlers::register_k8s_discover_handlers(r);
  handlers::register_update_handlers(r);
  handlers::register_webrtc_handlers(r);
  return r;
}

}  // namespace tamber::communication

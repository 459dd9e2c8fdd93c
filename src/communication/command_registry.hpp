#pragma once
// The handler table: message type -> handler. Each handler module registers its types in a
// register_... function; all_handlers() calls them all.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "communication/handler_context.hpp"
#include "support/wire_json.hpp"

namespace tamber::communication {

using Handler = std::function<awaitable<void>(json message, HandlerContext context)>;

struct HandlerEntry {
  std::string name;  // module and function, for --list
  Handler fn;
};

class HandlerRegistry {
 public:
  // A later registration for the same type replaces the earlier one.
  void command_handler(const std::string& type, std::string name, Handler fn);
  const HandlerEntry* get_handler(const std::string& type) const;
  std::vector<std::string> types() const;  // ascending
  bool empty() const { return table_.empty(); }

 private:
  std::map<std::string, HandlerEntry> table_;
};

// Every handler of the agent, in a registry of the caller's.
HandlerRegistry all_handlers();

}  // namespace tamber::communication

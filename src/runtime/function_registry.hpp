#pragma once
// Agent functions the server can call by name, with their parameters and description texts.
// Each function module has one register_... function; all_agent_functions() runs them.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "support/async.hpp"
#include "support/wire_json.hpp"

namespace tamber::platforms {
class AbstractPlatform;
}
namespace tamber::services {
class UserSessionService;
}

namespace tamber::runtime {

class FunctionState;

struct Param {
  std::string name;
  std::optional<json> default_value;  // absent: required
};

// Bound arguments by parameter name; unbound parameters with defaults are filled in.
using Arguments = json;
// A function that hands its work to another who answers the call later (a user agent, whose
// answer is relayed as this call's result) says so instead of answering now.
struct AnsweredLater {};
using Answer = std::variant<json, AnsweredLater>;
// What a call may use besides its arguments, handed in by the call handler.
struct CallContext {
  // Null on a system the agent does not support.
  platforms::AbstractPlatform* platform = nullptr;
  // The user agents of the users' sessions; null where none run (--cli).
  services::UserSessionService* user_sessions = nullptr;
  // What the functions keep between calls (terminals, transfers); work a call leaves on a
  // worker pool holds it too.
  std::shared_ptr<FunctionState> state;
};
using AgentFunction = std::function<awaitable<Answer>(Arguments args, CallContext context)>;

struct FunctionEntry {
  std::string name;
  std::vector<Param> params;
  std::set<std::string> supported_platforms{"any"};
  bool include = true;
  std::string description;
  AgentFunction fn;
  // Runs on the event loop once the reply has gone out, with the arguments of the call: work
  // for a likely next call (reading ahead) that must not delay this one.
  std::function<void(const Arguments&, CallContext)> after_reply;
};

class FunctionRegistry {
 public:
  // A later registration under the same name replaces the earlier one (keeping its place).
  void agent_function(FunctionEntry entry);
  const FunctionEntry* find(const std::string& name) const;
  const std::vector<FunctionEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> names() const;

  // The manifest for one platform kind ("linux", "windows", "darwin").
  json get_functions_for_platform(const std::string& kind) const;

 private:
  std::vector<FunctionEntry> entries_;
};

// Every agent function of the agent, in a registry of the caller's.
FunctionRegistry all_agent_functions();

// Common leading indentation removed, leading and trailing blank lines dropped.
std::string clean_doc(const std::string& text);

}  // namespace tamber::runtime

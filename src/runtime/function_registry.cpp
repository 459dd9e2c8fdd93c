#include "runtime/function_registry.hpp"

#include <mutex>
#include <sstream>

#include "runtime/functions/core/filesystem.hpp"
#include "runtime/functions/scripting/scripts.hpp"
#include "runtime/functions/scripting/terminal.hpp"

namespace tamber::runtime {

void FunctionRegistry::agent_function(FunctionEntry entry) {
  for (auto& existing : entries_)
    if (existing.name == entry.name) {
      existing = std::move(entry);
      return;
    }
  entries_.push_back(std::move(entry));
}

const FunctionEntry* FunctionRegistry::find(const std::string& name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<std::string> FunctionRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

json FunctionRegistry::get_functions_for_platform(const std::string& kind) const {
  json manifest = json::object();
  for (const auto& e : entries_) {
    if (!e.include) continue;
    if (!e.supported_platforms.contains("any") && !e.supported_platforms.contains(kind)) continue;
    json params = json::array();
    for (const auto& p : e.params) params.push_back(p.name);
    manifest[e.name] = json{{"doc", clean_doc(e.description)}, {"params", std::move(params)}};
  }
  return manifest;
}

std::string clean_doc(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::size_t indent = std::string::npos;
  for (const auto& l : lines)
    if (!l.empty()) indent = std::min(indent, l.find_first_not_of(" \t"));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    if (!lines[i].empty() && indent != std::string::npos) out += lines[i].substr(indent);
  }
  return out;
}

FunctionRegistry all_agent_functions() {
  FunctionRegistry r;
  functions::core::register_filesystem_functions(r);
  functions::scripting::register_bash_functions(r);
  functions::scripting::register_powershell_functions(r);
  functions::scripting::register_terminal_functions(r);
  return r;
}

}  // namespace tamber::runtime

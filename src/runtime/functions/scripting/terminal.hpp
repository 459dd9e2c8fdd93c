#pragma once
// Interactive terminals on a pseudo-terminal: the server creates one under an id of its
// choosing, types into it, polls what it printed, resizes and ends it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/function_registry.hpp"

namespace tamber::runtime::functions::scripting {

// Turns a byte stream into UTF-8 text piece by piece: a character split between two reads is
// completed by the next one, and invalid bytes become U+FFFD.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);

 private:
  std::string pending_;
};

// Output not yet fetched. Past MAX_PIECES pieces the text is joined and only its newest
// MAX_CHARACTERS characters are kept, so a shell nobody polls cannot eat the agent's memory.
class OutputBuffer {
 public:
  static constexpr std::size_t MAX_PIECES = 100;
  static constexpr std::size_t MAX_CHARACTERS = 400'000;

  void append(std::string piece);
  std::string take();

 private:
  std::mutex mutex_;
  std::vector<std::string> pieces_;
};

class TerminalSession;
// The terminals by id, kept between calls by whoever serves them. A null entry reserves an id
// while its terminal starts.
struct TerminalTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions;
};

// The arguments a shell gets so that no start-up file changes the prompt or the environment.
std::vector<std::string> terminal_shell_arguments(const std::string& shell_path);

void register_terminal_functions(FunctionRegistry& registry);

}  // namespace tamber::runtime::functions::scripting

#include "runtime/functions/scripting/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "platforms/abstract_platform.hpp"
#include "runtime/function_state.hpp"
#include "support/log.hpp"
#include "platforms/process.hpp"
#include "platforms/terminal.hpp"
#include "support/utf8.hpp"

namespace tamber::runtime::functions::scripting {

using namespace std::chrono_literals;

namespace {

spdlog::logger& logger() { return log::channel("runtime.functions.scripting.terminal"); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes a sequence starting with this lead byte needs; 1 for anything that cannot start one.
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  return 1;
}

// Characters (code points) in valid UTF-8 text.
std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += !is_continuation(c);
  return n;
}

// Where the newest `count` characters of valid UTF-8 text begin.
std::size_t start_of_newest(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (++seen == count) return i;
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string data = std::move(pending_);
  data.append(bytes);
  pending_.clear();
  // Hold back a trailing sequence that has started but is not complete yet.
  std::size_t cut = data.size();
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    const auto c = static_cast<unsigned char>(data[data.size() - back]);
    if (is_continuation(c)) continue;
    if (sequence_length(c) > back) cut = data.size() - back;
    break;
  }
  pending_ = data.substr(cut);
  data.resize(cut);
  // Most terminal output is plain ASCII, which needs no decoding at all.
  if (std::all_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return data;
  return utf8::sanitize(data);
}

void OutputBuffer::append(std::string piece) {
  std::lock_guard lock(mutex_);
  pieces_.push_back(std::move(piece));
  if (pieces_.size() <= MAX_PIECES) return;
  // Join only what is kept: walk back from the newest piece until the limit is reached, so
  // a flood of output costs one copy of the kept text per join.
  std::size_t first = pieces_.size(), offset = 0, chars = 0, bytes = 0;
  while (first > 0) {
    const std::string& p = pieces_[first - 1];
    const std::size_t n = count_characters(p);
    --first;
    if (chars + n >= MAX_CHARACTERS) {
      offset = start_of_newest(p, MAX_CHARACTERS - chars);
      bytes += p.size() - offset;
      break;
    }
    chars += n;
    bytes += p.size();
  }
  std::string joined;
  joined.reserve(bytes);
  joined.append(pieces_[first], offset);
  for (std::size_t i = first + 1; i < pieces_.size(); ++i) joined += pieces_[i];
  pieces_.clear();
  pieces_.push_back(std::move(joined));
}

std::string OutputBuffer::take() {
  std::lock_guard lock(mutex_);
  std::string out;
  if (pieces_.size() == 1) {
    out = std::move(pieces_.front());
  } else {
    for (auto& p : pieces_) out += p;
  }
  pieces_.clear();
  return out;
}

std::vector<std::string> terminal_shell_arguments(const std::string& shell_path) {
  if (shell_path.find("zsh") != std::string::npos) return {"--no-globalrcs", "--no-rcs"};
  if (shell_path.find("bash") != std::string::npos) return {"--norc", "--noprofile"};
  return {};
}

namespace {

constexpr auto SLOW_WRITE_LIMIT = 5s;

std::string choose_shell(const std::string& shell_type) {
  if (const char* shell = ::getenv("SHELL"); shell && *shell) {
    if (std::strchr(shell, '/')) return shell;
    if (auto found = subprocess::which(shell)) return *found;
  }
  for (const char* name : {"zsh", "bash", "sh"})
    if (auto found = subprocess::which(name)) return *found;
  throw std::runtime_error("Shell '" + shell_type + "' not available on this system");
}

subprocess::Environment terminal_environment(platforms::AbstractPlatform* platform, const std::string& shell) {
  subprocess::Environment env = platform ? platform->get_clean_environment() : subprocess::current_environment();
  // An activated language or package-manager environment of the agent's own must not leak
  // into the user's shell.
  for (const char* name : {"VIRTUAL_ENV", "VIRTUAL_ENV_PROMPT", "CONDA_DEFAULT_ENV", "CONDA_PREFIX"}) env.erase(name);
  const platforms::OwnAccount me = platforms::own_account();
  if (!env.contains("USER") && !me.name.empty()) env["USER"] = me.name;
  if (!env.contains("HOME") && !me.home.empty()) env["HOME"] = me.home;
  if (!env.contains("LOGNAME") && !me.name.empty()) env["LOGNAME"] = me.name;
  if (shell.find("zsh") != std::string::npos) env["PROMPT"] = "%n@%m %~ %# ";
  else if (shell.find("bash") != std::string::npos) env["PS1"] = "\\u@\\h \\w \\$ ";
  env["TERM"] = "xterm-256color";
  env["SHELL"] = shell;
  return env;
}

std::string home_directory() {
  if (const char* home = ::getenv("HOME"); home && *home) return home;
  const platforms::OwnAccount me = platforms::own_account();
  return me.home.empty() ? "/" : me.home;
}

}  // namespace

// One terminal of the table: the system's terminal with its output decoded and kept until
// fetched, and input that did not fit at once written in order on the worker pool.
class TerminalSession {
 public:
  void start(platforms::AbstractPlatform* platform, const std::string& shell_type, int cols, int rows) {
    const std::string shell = choose_shell(shell_type);
    platforms::TerminalSpec spec;
    spec.argv = {shell};
    for (auto& a : terminal_shell_arguments(shell)) spec.argv.push_back(std::move(a));
    spec.env = terminal_environment(platform, shell);
    spec.cwd = home_directory();
    spec.cols = cols;
    spec.rows = rows;
    // The decoder is the reader thread's alone.
    terminal_ = platforms::start_terminal(std::move(spec), [this](std::string_view bytes) {
      std::string text = decoder_.feed(bytes);
      if (!text.empty()) output_.append(std::move(text));
    });
  }
  // Writes what the terminal takes at once; the rest is left in `data` for write_rest.
  bool write_now(std::string& data) { return terminal_->write_now(data); }
  bool write_rest(const std::string& data) {
    std::lock_guard serial(slow_write_mutex_);
    struct Done {
      std::atomic<int>& count;
      ~Done() { --count; }
    } done_guard{slow_writers_};
    return terminal_->write_all(data, SLOW_WRITE_LIMIT);
  }
  bool slow_writer_active() const { return slow_writers_ > 0; }
  void begin_slow_write() { ++slow_writers_; }
  std::string get_output() { return output_.take(); }
  bool resize(int cols, int rows) { return terminal_->resize(cols, rows); }
  void terminate() { terminal_->terminate(); }
  bool shell_exited() { return terminal_->shell_exited(); }

 private:
  std::mutex slow_write_mutex_;
  std::atomic<int> slow_writers_{0};
  OutputBuffer output_;
  Utf8StreamDecoder decoder_;
  std::unique_ptr<platforms::Terminal> terminal_;  // last: its reader thread ends before the rest goes
};

namespace {

std::shared_ptr<TerminalSession> find_session(TerminalTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  return it == table.sessions.end() ? nullptr : it->second;
}

json failure(const std::string& error) { return json{{"success", false}, {"error", error}}; }
json success() { return json{{"success", true}}; }
json not_found() { return failure("Terminal session not found"); }

// Ids come from the server; numbers are taken by their text so that 7 and "7" are one terminal.
std::string terminal_id(const json& args) {
  const json& v = args.at("terminal_id");
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  throw std::invalid_argument("terminal_id must be a string");
}

int window_dimension(const json& args, const char* name) {
  const json& v = args.at(name);
  if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 65535)
    throw std::invalid_argument(std::string(name) + " must be a whole number from 1 to 65535");
  return static_cast<int>(v.get<long long>());
}

json create_session(const json& args, TerminalTable& table, platforms::AbstractPlatform* platform) {
  std::string id;
  try {
    id = terminal_id(args);
    const json& type = args.at("shell_type");
    if (!type.is_string()) throw std::invalid_argument("shell_type must be a string");
    const int cols = window_dimension(args, "cols");
    const int rows = window_dimension(args, "rows");
    {
      std::lock_guard lock(table.mutex);
      if (table.sessions.contains(id)) return failure("Terminal session already exists");
      table.sessions[id] = nullptr;
    }
    auto session = std::make_shared<TerminalSession>();
    try {
      session->start(platform, type.get<std::string>(), cols, rows);
    } catch (const std::exception& e) {
      std::printf("[Terminal] Failed to start terminal %s: %s\n", id.c_str(), e.what());
      std::fflush(stdout);
      session.reset();
      std::lock_guard lock(table.mutex);
      table.sessions.erase(id);
      return failure("Failed to start terminal session");
    }
    std::lock_guard lock(table.mutex);
    table.sessions[id] = std::move(session);
    return success();
  } catch (const std::invalid_argument& e) {
    return failure(e.what());
  } catch (const std::exception& e) {
    logger().error("[Terminal] Exception: {}", e.what());
    return failure(e.what());
  }
}

awaitable<Answer> create_terminal_session(Arguments args, CallContext context) {
  return run_blocking([args = std::move(args), context]() -> Answer {
    return create_session(args, context.state->terminals, context.platform);
  });
}

// What send_terminal_input could do on the event loop; `rest` is left for the worker pool.
struct SendStep {
  std::optional<json> answer;
  std::shared_ptr<TerminalSession> session;
  std::string rest;
};

SendStep send_now(const json& args, TerminalTable& table) {
  SendStep step;
  try {
    const json& data = args.at("data");
    if (!data.is_string()) throw std::invalid_argument("data must be a string");
    step.session = find_session(table, terminal_id(args));
    if (!step.session) {
      step.answer = not_found();
      return step;
    }
    // Keys typed into a shell that has exited would vanish: say so instead of "success".
    if (step.session->shell_exited()) {
      step.answer = failure("Failed to send input");
      return step;
    }
    step.rest = data.get<std::string>();
    // Writes queued on the pool go first, so that keystrokes keep their order.
    if (!step.session->slow_writer_active()) {
      if (!step.session->write_now(step.rest)) {
        step.answer = failure("Failed to send input");
        return step;
      }
      if (step.rest.empty()) {
        step.answer = success();
        return step;
      }
    }
    step.session->begin_slow_write();
  } catch (const std::invalid_argument& e) {
    step.answer = failure(e.what());
  } catch (const std::exception& e) {
    logger().error("[Terminal] Exception in send_terminal_input: {}", e.what());
    step.answer = failure(e.what());
  }
  return step;
}

awaitable<json> send_rest(std::shared_ptr<TerminalSession> session, std::string rest) {
  return run_blocking([session = std::move(session), rest = std::move(rest)] {
    return session->write_rest(rest) ? success() : failure("Failed to send input");
  });
}

awaitable<Answer> send_terminal_input(Arguments args, CallContext context) {
  SendStep step = send_now(args, context.state->terminals);
  if (step.answer) co_return *step.answer;
  auto pending = send_rest(std::move(step.session), std::move(step.rest));
  co_return co_await std::move(pending);
}

struct FetchStep {
  std::optional<json> answer;
  std::shared_ptr<TerminalSession> session;
  std::chrono::microseconds wait{0};
};

FetchStep prepare_fetch(const json& args, TerminalTable& table) {
  FetchStep step;
  try {
    const json& timeout = args.at("timeout");
    if (!timeout.is_number()) throw std::invalid_argument("timeout must be a number");
    step.session = find_session(table, terminal_id(args));
    if (!step.session) {
      step.answer = not_found();
      return step;
    }
    const double seconds = timeout.get<double>();
    // Never more than 5 ms: the server polls, the agent does not hold the answer back.
    if (seconds > 0) step.wait = std::chrono::microseconds(static_cast<long long>(std::min(seconds, 0.005) * 1e6));
  } catch (const std::exception& e) {
    step.answer = failure(e.what());
  }
  return step;
}

awaitable<Answer> get_terminal_output(Arguments args, CallContext context) {
  FetchStep step = prepare_fetch(args, context.state->terminals);
  if (step.answer) co_return *step.answer;
  if (step.wait.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(step.wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return json{{"success", true}, {"output", step.session->get_output()}};
}

json resize_session(const json& args, TerminalTable& table) {
  try {
    auto session = find_session(table, terminal_id(args));
    if (!session) return not_found();
    int cols = 0, rows = 0;
    try {
      cols = window_dimension(args, "cols");
      rows = window_dimension(args, "rows");
    } catch (const std::invalid_argument&) {
      return failure("Failed to resize terminal");
    }
    return session->resize(cols, rows) ? success() : failure("Failed to resize terminal");
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

awaitable<Answer> resize_terminal(Arguments args, CallContext context) {
  json answer = resize_session(args, context.state->terminals);
  co_return answer;
}

json terminate_session(const json& args, TerminalTable& table) {
  try {
    const std::string id = terminal_id(args);
    auto session = find_session(table, id);
    if (!session) return not_found();
    session->terminate();
    std::lock_guard lock(table.mutex);
    if (auto it = table.sessions.find(id); it != table.sessions.end() && it->second == session) table.sessions.erase(it);
    return success();
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

awaitable<Answer> terminate_terminal_session(Arguments args, CallContext context) {
  return run_blocking([args = std::move(args), context]() -> Answer { return terminate_session(args, context.state->terminals); });
}

}  // namespace

void register_terminal_functions(FunctionRegistry& registry) {
  const std::set<std::string> platforms{"linux", "darwin", "windows"};
  registry.agent_function({"create_terminal_session",
                           {{"terminal_id", std::nullopt}, {"shell_type", json("bash")}, {"cols", json(80)}, {"rows", json(24)}},
                           platforms,
                           true,
                           R"(
      Create a new interactive terminal session running a shell on a pseudo-terminal.

      Args:
          terminal_id: the id the caller chooses for the terminal; it must not be in use.
          shell_type: "bash" (default), "powershell" or "cmd"; on Linux and macOS the
              user's login shell (SHELL), else zsh, bash or sh, is started whatever the type.
          cols: the terminal's width in columns (default 80).
          rows: the terminal's height in rows (default 24).

      Returns:
          success, and error when the id is in use or the shell could not be started.
      )",
                           create_terminal_session});
  registry.agent_function({"send_terminal_input",
                           {{"terminal_id", std::nullopt}, {"data", std::nullopt}},
                           platforms,
                           true,
                           R"(
      Send input (keystrokes or pasted text) to a terminal.

      Args:
          terminal_id: the terminal's id.
          data: the text to type, sent to the shell as UTF-8 bytes.

      Returns:
          success, and error when the terminal is unknown, its shell has exited, or the
          input could not be written.
      )",
                           send_terminal_input});
  registry.agent_function({"get_terminal_output",
                           {{"terminal_id", std::nullopt}, {"timeout", json(0.1)}},
                           platforms,
                           true,
                           R"(
      Get what a terminal printed since the previous call.

      Args:
          terminal_id: the terminal's id.
          timeout: seconds to wait for output first; at most 5 milliseconds are waited.

      Returns:
          success and output (possibly empty); only the newest 400,000 characters are kept
          when the output is not fetched for long. error when the terminal is unknown.
      )",
                           get_terminal_output});
  registry.agent_function({"resize_terminal",
                           {{"terminal_id", std::nullopt}, {"cols", std::nullopt}, {"rows", std::nullopt}},
                           platforms,
                           true,
                           R"(
      Resize a terminal's window; the programs in it are told of the new size.

      Args:
          terminal_id: the terminal's id.
          cols: the new width in columns (1 to 65535).
          rows: the new height in rows (1 to 65535).

      Returns:
          success, and error when the terminal is unknown or the size could not be set.
      )",
                           resize_terminal});
  registry.agent_function({"terminate_terminal_session",
                           {{"terminal_id", std::nullopt}},
                           platforms,
                           true,
                           R"(
      End a terminal: its shell is hung up, asked to terminate and, if it lingers, killed.

      Args:
          terminal_id: the terminal's id.

      Returns:
          success, and error when the terminal is unknown.
      )",
                           terminate_terminal_session});
}

}  // namespace tamber::runtime::functions::scripting

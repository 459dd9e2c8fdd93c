#include "support/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <map>
#include <mutex>

namespace tamber::log {
namespace {

class LineFormatter final : public spdlog::formatter {
 public:
  LineFormatter(bool timestamps, std::string time_format)
      : timestamps_(timestamps), time_format_(std::move(time_format)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto level = level_name(msg.level);
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (timestamps_) {
      const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
      std::tm tm{};
      localtime_r(&t, &tm);
      char stamp[128];
      const std::size_t n = std::strftime(stamp, sizeof stamp, time_format_.c_str(), &tm);
      dest.append(stamp, stamp + n);
      fmt_append(dest, " - ", level, " - ", name, " - ", text);
    } else {
      fmt_append(dest, level, ":", name, ":", text);
    }
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(timestamps_, time_format_);
  }

 private:
  template <typename... Parts>
  static void fmt_append(spdlog::memory_buf_t& dest, const Parts&... parts) {
    (dest.append(std::string_view(parts).data(), std::string_view(parts).data() + std::string_view(parts).size()), ...);
  }

  bool timestamps_;
  std::string time_format_;
};

struct State {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> channels;
  std::vector<spdlog::sink_ptr> sinks;
  Settings settings;
  bool configured = false;
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum level_for(const State& s, std::string_view name) {
  if (!s.configured) return spdlog::level::warn;
  if (s.settings.level <= spdlog::level::debug)
    for (const auto& q : s.settings.quiet_channels)
      if (name == q || (name.size() > q.size() && name.starts_with(q) && name[q.size()] == '.'))
        return spdlog::level::warn;
  return s.settings.level;
}

void apply(State& s, spdlog::logger& logger) {
  logger.sinks() = s.sinks;
  logger.set_level(level_for(s, logger.name()));
  logger.flush_on(spdlog::level::trace);
}

void ensure_sinks(State& s) {
  if (s.sinks.empty()) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.sinks.push_back(sink);
  }
  for (auto& sink : s.sinks) {
    if (s.configured) sink->set_formatter(std::make_unique<LineFormatter>(s.settings.timestamps, s.settings.time_format));
    else sink->set_pattern("%v");
  }
}

}  // namespace

spdlog::logger& channel(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.channels.find(name);
  if (it != s.channels.end()) return *it->second;
  ensure_sinks(s);
  auto logger = std::make_shared<spdlog::logger>(std::string(name));
  apply(s, *logger);
  return *s.channels.emplace(std::string(name), std::move(logger)).first->second;
}

void set_up(const Settings& settings) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.settings = settings;
  s.configured = true;
  s.sinks = settings.sinks;
  ensure_sinks(s);
  for (auto& [name, logger] : s.channels) apply(s, *logger);
}

spdlog::level::level_enum current_level() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.configured ? s.settings.level : spdlog::level::warn;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

}  // namespace tamber::log

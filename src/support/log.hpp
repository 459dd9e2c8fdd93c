#pragma once
// Channels named after the module's place in the source tree ("communication.connection").
// Every channel shares the process's sinks and line form; set_up() may be called again to
// switch them (a one-shot command never calls it and keeps warnings-only stderr output).
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamber::log {

struct Settings {
  spdlog::level::level_enum level = spdlog::level::info;
  bool timestamps = false;
  std::string time_format = "%Y-%m-%d %H:%M:%S";
  std::vector<spdlog::sink_ptr> sinks;  // empty: standard error
  std::vector<std::string> quiet_channels;  // limited to warnings when level is debug
};

spdlog::logger& channel(std::string_view name);
void set_up(const Settings& settings);
spdlog::level::level_enum current_level();

// The level name as the agent's log lines spell it ("WARNING", not "warn").
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace tamber::log

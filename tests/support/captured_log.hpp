#pragma once
// The log lines of this process for a scope, at debug level (restored to the default after).
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

#include "support/log.hpp"

namespace tamber::testing {

struct CapturedLog {
  std::ostringstream lines;
  CapturedLog() {
    log::Settings settings;
    settings.level = spdlog::level::debug;
    settings.sinks = {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)};
    log::set_up(settings);
  }
  ~CapturedLog() { log::set_up(log::Settings{}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  bool has(const std::string& text) const { return lines.str().find(text) != std::string::npos; }
};

}  // namespace tamber::testing

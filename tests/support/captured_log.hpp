#pragma once
// The log lines of this process for a scope, at debug level; after it, warnings and worse go to
// standard error again, as before any set-up.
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
  ~CapturedLog() {
    log::Settings quiet;
    quiet.level = spdlog::level::warn;
    log::set_up(quiet);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  bool has(const std::string& text) const { return lines.str().find(text) != std::string::npos; }
};

}  // namespace tamber::testing

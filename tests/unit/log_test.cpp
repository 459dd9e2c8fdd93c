#include "support/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace tlog = tamber::log;

namespace {
struct Captured {
  std::ostringstream out;
  // Later tests in the same process must not write into a stream that is gone.
  ~Captured() { tlog::set_up(tlog::Settings{}); }
  tlog::Settings settings() {
    tlog::Settings s;
    s.sinks = {std::make_shared<spdlog::sinks::ostream_sink_mt>(out)};
    return s;
  }
};
}  // namespace

TEST(Logging, PlainLineForm) {
  Captured c;
  auto s = c.settings();
  tlog::set_up(s);
  tlog::channel("communication.connection").info("Connected to {}", "x");
  tlog::channel("communication.connection").debug("hidden at info level");
  tlog::channel("service").warn("careful");
  EXPECT_EQ(c.out.str(), "INFO:communication.connection:Connected to x\nWARNING:service:careful\n");
}

TEST(Logging, TimestampFormAndQuietChannels) {
  Captured c;
  auto s = c.settings();
  s.level = spdlog::level::debug;
  s.timestamps = true;
  s.time_format = "[%Y]";
  s.quiet_channels = {"metrics.metric_store"};
  tlog::set_up(s);
  tlog::channel("metrics.metric_store").debug("sample");
  tlog::channel("metrics.metric_store").error("broken");
  tlog::channel("service").debug("shown");
  const std::string text = c.out.str();
  EXPECT_EQ(text.find("sample"), std::string::npos);
  EXPECT_NE(text.find(" - ERROR - metrics.metric_store - broken\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" - DEBUG - service - shown\n"), std::string::npos);
  EXPECT_EQ(text.rfind("[20", 0), 0u);
}

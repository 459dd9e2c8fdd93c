#include "communication/registration_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config.hpp"
#include "support/base64.hpp"
#include "support/jwt.hpp"
#include "support/temp_dir.hpp"

using tamber::json;
using tamber::communication::RegistrationService;
using tamber::testing::read_file;
using tamber::testing::ScopedEnv;
using tamber::testing::TempDir;
using tamber::testing::write_file;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t NOW = 1'800'000'000;

std::string token(json claims) { return tamber::jwt::sign_hs256(claims, "test-secret"); }

// What the service calls back. A background refresh runs on a detached thread that may still be
// finishing its last exchange when a test ends, so it shares ownership of these with the fixture.
struct Hooks {
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> now{NOW};
  std::string issued = token({{"sub", "agent-1"}, {"nbf", NOW}, {"exp", NOW + 30 * 86400}});
  std::function<std::string(const std::string&, const std::string&)> behaviour;
};

struct Registration : ::testing::Test {
  TempDir dir;
  ScopedEnv env{"CONFIG_DIR", dir.path().c_str()};
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::atomic<int>& calls = hooks->calls;
  std::atomic<std::int64_t>& now = hooks->now;
  std::string& issued = hooks->issued;
  std::function<std::string(const std::string&, const std::string&)>& behaviour = hooks->behaviour;

  Registration() {
    hooks->behaviour = [h = hooks.get()](const std::string&, const std::string&) { return h->issued; };
  }

  RegistrationService make(RegistrationService::Timing timing = {10ms, 40ms, 86400000ms}) {
    return RegistrationService(
        [h = hooks](const std::string& url, const std::string& bearer) {
          ++h->calls;
          return h->behaviour(url, bearer);
        },
        [h = hooks] { return h->now.load(); }, timing);
  }

  void write_distribution(const std::string& connection_url = "ws://127.0.0.1:1/ws") {
    write_file(dir / "distribution.toml",
               "[distribution]\nregistration_token = \"" + tamber::base64::encode("reg-token") + "*\"\n" +
                   "registration_url = \"" + tamber::base64::encode("http://127.0.0.1:1/api/agenttoken") + "\"\n" +
                   "connection_url = \"" + tamber::base64::encode(connection_url) + "\"\n");
  }
  void SetUp() override { tamber::config::reset_current_config_file(); }
  void TearDown() override {
    // A detached refresh holds the service's state (and so these hooks) until it has ended;
    // the process must not exit under it.
    for (int i = 0; i < 500 && hooks.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    tamber::config::reset_current_config_file();
  }
};

}  // namespace

TEST_F(Registration, FirstRegistrationStoresTokenAndRemovesDistribution) {
  write_distribution();
  std::string seen_bearer;
  behaviour = [&](const std::string&, const std::string& bearer) {
    seen_bearer = bearer;
    return issued;
  };
  auto service = make();
  ASSERT_TRUE(service.ensure_registered());
  EXPECT_EQ(seen_bearer, "reg-token");
  EXPECT_EQ(service.agent_id(), "agent-1");
  EXPECT_EQ(service.url(), "ws://127.0.0.1:1/ws");
  EXPECT_FALSE(std::filesystem::exists(dir / "distribution.toml"));
  auto doc = tamber::config::load();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["agent"].size(), 3u);
  EXPECT_EQ((*doc)["agent"]["jwt"], issued);
  struct stat st{};
  ::stat((dir / "config.toml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registration, FailedExchangesAreRetriedUntilATokenComes) {
  write_distribution();
  behaviour = [&](const std::string&, const std::string&) -> std::string {
    if (calls < 3) throw std::runtime_error("HTTP 500");
    return issued;
  };
  auto service = make();
  EXPECT_TRUE(service.ensure_registered());
  EXPECT_EQ(calls, 3);
}

TEST_F(Registration, StopEndsTheBlockingRetry) {
  write_distribution();
  behaviour = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("down"); };
  auto service = make({50ms, 10s, 86400000ms});
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    service.stop();
  });
  EXPECT_THROW(service.ensure_registered(), tamber::communication::RegistrationAborted);
  stopper.join();
}

TEST_F(Registration, NothingToRegisterWith) {
  auto service = make();
  EXPECT_FALSE(service.ensure_registered());
  write_file(dir / "distribution.toml", "[distribution]\nregistration_token = \"" + tamber::base64::encode("x") + "\"\n");
  EXPECT_FALSE(service.ensure_registered());
  EXPECT_EQ(calls, 0);
}

TEST_F(Registration, StoredTokenIsUsedWhenDistributionIsIncomplete) {
  write_distribution("");
  tamber::config::save(json{{"agent", {{"jwt", issued}, {"registration_url", "http://r/api/agenttoken"},
                                       {"connection_url", "ws://stored"}}}});
  auto service = make();
  EXPECT_TRUE(service.ensure_registered());
  EXPECT_EQ(service.url(), "ws://stored");
  EXPECT_EQ(calls, 0);
}

TEST_F(Registration, ExpiredNotYetValidOrGarbledTokensAreRefused) {
  for (const std::string& bad : {token({{"sub", "a"}, {"exp", NOW - 1}}), token({{"sub", "a"}, {"nbf", NOW + 100}}),
                                  std::string("not-a-jwt")}) {
    tamber::config::save(json{{"agent", {{"jwt", bad}, {"connection_url", "ws://x"}}}});
    auto service = make();
    EXPECT_FALSE(service.ensure_registered()) << bad;
  }
}

TEST_F(Registration, RefreshOnlyWhenStrictlyMoreThanADayPastNbf) {
  const std::string stored = token({{"sub", "agent-1"}, {"nbf", NOW - 86400}, {"exp", NOW + 86400 * 10}});
  json stored_doc = json::object();
  stored_doc["agent"] = {{"jwt", stored}, {"registration_url", "http://r"}, {"connection_url", "ws://x"}};
  stored_doc["other"] = {{"keep", true}};
  tamber::config::save(stored_doc);
  {
    auto service = make();
    EXPECT_TRUE(service.ensure_registered());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, 0);
  }
  now = NOW + 1;
  std::string bearer;
  behaviour = [&](const std::string&, const std::string& b) {
    bearer = b;
    return issued;
  };
  auto service = make();
  EXPECT_TRUE(service.ensure_registered());
  for (int i = 0; i < 200 && service.token() != issued; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.token(), issued);
  EXPECT_EQ(bearer, stored);
  for (int i = 0; i < 200 && service.refresh_running(); ++i) std::this_thread::sleep_for(10ms);
  tamber::config::reset_current_config_file();
  auto doc = tamber::config::load();
  EXPECT_EQ((*doc)["agent"]["jwt"], issued);
  EXPECT_EQ((*doc)["other"]["keep"], true);
}

TEST_F(Registration, TokenWithoutNbfIsNeverRefreshed) {
  tamber::config::save(json{{"agent", {{"jwt", token({{"sub", "a"}})}, {"registration_url", "http://r"}, {"connection_url", "ws://x"}}}});
  now = NOW * 2;
  auto service = make();
  EXPECT_TRUE(service.ensure_registered());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
}

TEST_F(Registration, StopEndsABackgroundRetry) {
  tamber::config::save(json{{"agent", {{"jwt", token({{"sub", "a"}, {"nbf", NOW - 2 * 86400}})},
                                       {"registration_url", "http://r"}, {"connection_url", "ws://x"}}}});
  behaviour = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("down"); };
  auto service = make({20ms, 10s, 86400000ms});
  EXPECT_TRUE(service.ensure_registered());
  for (int i = 0; i < 100 && calls < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(service.refresh_running());
  service.stop();
  EXPECT_FALSE(service.refresh_running());
}

TEST_F(Registration, DailyCheckRunsOnItsTimer) {
  write_distribution();
  auto service = make({10ms, 40ms, 50ms});
  ASSERT_TRUE(service.ensure_registered());
  write_distribution("ws://second");
  service.start();
  for (int i = 0; i < 200 && service.url() != "ws://second"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.url(), "ws://second");
  service.stop();
}

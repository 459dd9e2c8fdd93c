#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platforms/darwin/parsers.hpp"
#include "platforms/win32/parsers.hpp"
#include "commands/system_commands.hpp"
#include "communication/handlers/resource_command.hpp"

namespace cmd = tamber::commands;
using tamber::json;
using tamber::awaitable;
using tamber::services::ResultCache;
using tamber::communication::handlers::resource_command_reply;

TEST(Formatting, SizesAndUptimes) {
  const std::pair<double, const char*> sizes[] = {{0, "0.00 B"}, {512, "512.00 B"}, {1024, "1.00 KB"}, {2048 * 1024.0, "2.00 MB"},
                                                  {1048576, "1.00 MB"}, {1536.0 * 1024 * 1024 * 1024, "1.50 TB"},
                                                  {2048.0 * 1024 * 1024 * 1024 * 1024, "2.00 PB"}};
  for (auto [bytes, text] : sizes) EXPECT_EQ(cmd::format_size(bytes), text) << bytes;
  const std::pair<std::int64_t, const char*> uptimes[] = {{90, "1m 30s"}, {3 * 3600 + 5 * 60, "3h 5m"}, {2 * 86400 + 3600, "2d 1h 0m"}, {0, "0m 0s"}};
  for (auto [seconds, text] : uptimes) EXPECT_EQ(cmd::format_uptime(1'000'000, 1'000'000 + seconds), text) << seconds;
  EXPECT_EQ(cmd::format_uptime(0, 100), "Unknown");
}

TEST(PackageNames, OnlyPlainNamesPass) {
  for (const char* ok : {"bash", "libc6:amd64", "g++", "libglib2.0-0", "python3.11", "Foo_Bar"})
    EXPECT_TRUE(cmd::is_plain_package_name(ok)) << ok;
  for (const char* bad : {"", "-y", "--purge", "a b", "pkg*", "?installed", "~nfoo", "^task", "foo/bar", "a;b", "$(x)", "[ab]"})
    EXPECT_FALSE(cmd::is_plain_package_name(bad)) << bad;
}

TEST(ApplicationParsers, LinuxTools) {
  const std::string dpkg =
      "Desired=Unknown/Install/Remove/Purge/Hold\n"
      "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
      "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
      "||/ Name           Version      Architecture Description\n"
      "+++-==============-============-============-=================================\n"
      "ii  adduser        3.134        all          add and remove users and groups\n"
      "rc  gone           1.0          amd64        removed, config files left\n"
      "ii  libc6:amd64    2.36-9       amd64        GNU C Library: Shared libraries\n";
  auto apps = cmd::parse_dpkg_list(dpkg);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], (json{{"name", "adduser"}, {"version", "3.134"}, {"publisher", ""}, {"install_date", ""}, {"size", ""},
                           {"location", ""}, {"description", "add and remove users and groups"}}));
  EXPECT_EQ(apps[1]["name"], "libc6:amd64");

  auto rpm = cmd::parse_rpm_query("bash|5.2.15|Fedora Project|1700000000|8388608\nbroken|line\nnoinfo|1|(none)|x|\n");
  ASSERT_EQ(rpm.size(), 2u);
  EXPECT_EQ(rpm[0]["publisher"], "Fedora Project");
  EXPECT_EQ(rpm[0]["size"], "8.00 MB");
  EXPECT_EQ(rpm[0]["install_date"].get<std::string>().size(), 10u);
  EXPECT_FALSE(rpm[0].contains("description"));
  EXPECT_EQ(rpm[1]["install_date"], "");
  EXPECT_EQ(rpm[1]["size"], "");

  auto pacman = cmd::parse_pacman_query("bash 5.2.026-2\n\nlinux 6.9.1\n");
  ASSERT_EQ(pacman.size(), 2u);
  EXPECT_EQ(pacman[1]["version"], "6.9.1");

  auto snap = cmd::parse_snap_list("Name  Version  Rev   Tracking  Publisher  Notes\ncore22  20240111  1122  latest/stable  canonical**  base\nhello  2.10  42\n");
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0]["publisher"], "canonical**");
  EXPECT_EQ(snap[0]["description"], "Snap package");
  EXPECT_EQ(snap[1]["publisher"], "");
  auto old_snap = cmd::parse_snap_list("Name  Version  Rev  Developer  Notes\nhello  2.10  38  canonical  -\n");
  ASSERT_EQ(old_snap.size(), 1u);
  EXPECT_EQ(old_snap[0]["publisher"], "canonical");
}

TEST(ApplicationParsers, WindowsRegistryListing) {
  // Recorded ConvertTo-Json output: one application is an object, not a list.
  auto one = tamber::platforms::win32::parse_windows_applications(
      R"j({"DisplayName":"7-Zip 23.01 (x64)","DisplayVersion":"23.01","Publisher":"Igor Pavlov","InstallDate":null,"EstimatedSize":2048,"InstallLocation":"C:\\Program Files\\7-Zip\\"})j");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["size"], "2.00 MB");
  EXPECT_EQ(one[0]["install_date"], nullptr);
  EXPECT_EQ(one[0]["location"], "C:\\Program Files\\7-Zip\\");
  auto many = tamber::platforms::win32::parse_windows_applications(
      R"([{"DisplayName":"A","DisplayVersion":"1","Publisher":"P","InstallDate":"20240101","EstimatedSize":0,"InstallLocation":""},
          {"DisplayName":"B","DisplayVersion":"2","Publisher":null,"InstallDate":"20230505","InstallLocation":null}])");
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0]["size"], "");
  EXPECT_EQ(many[1]["size"], "");
  EXPECT_EQ(many[1]["publisher"], nullptr);
  EXPECT_THROW(tamber::platforms::win32::parse_windows_applications(""), std::exception);
}

TEST(ApplicationParsers, MacProfilerListing) {
  const std::string recorded = R"({"SPApplicationsDataType": [
    {"_name": "Safari", "path": "/Applications/Safari.app", "version": "17.1", "obtained_from": "apple", "lastModified": "2023-11-01T10:00:00Z"},
    {"_name": "Slack", "path": "/Applications/Slack.app", "version": "4.35", "obtained_from": "identified_developer"},
    {"_name": "Terminal", "path": "/System/Applications/Utilities/Terminal.app", "version": "2.13", "obtained_from": "apple"},
    {"_name": "Tool", "path": "/Users/me/Downloads/Tool.app", "version": "1", "obtained_from": "unknown"},
    {"_name": "com.apple.helper", "path": "/Applications/Helper.app", "version": "1"},
    {"_name": "Odd", "path": "/Applications/Odd.app", "version": "1", "obtained_from": "some_other_source"},
    {"_name": "", "path": "/Applications/Nameless.app"}
  ]})";
  tamber::platforms::darwin::MacProbes probes{[](const std::string& path) { return path == "/Applications/Slack.app" ? std::string("Slack Technologies") : std::string(); },
                        [](const std::string&) { return std::string("12M"); }};
  auto apps = tamber::platforms::darwin::parse_macos_applications(recorded, probes);
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0], (json{{"name", "Safari"}, {"version", "17.1"}, {"publisher", "Apple"}, {"install_date", "2023-11-01T10:00:00Z"},
                           {"size", "12M"}, {"location", "/Applications/Safari.app"}}));
  EXPECT_EQ(apps[1]["publisher"], "Slack Technologies");
  EXPECT_EQ(apps[2]["name"], "Terminal");
  EXPECT_EQ(apps[3]["publisher"], "Some Other Source");
}

namespace {

// Runs coroutines on one loop until all are done.
struct Loop {
  boost::asio::io_context io;
  void spawn(std::function<awaitable<void>()> fn) { boost::asio::co_spawn(io, std::move(fn), boost::asio::detached); }
  void run() { io.run(); }
};

awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace

TEST(ResultCache, SingleFlightFreshnessAndForcedRefresh) {
  double now = 1000.0;
  ResultCache cache([&] { return now; });
  int runs = 0;
  ResultCache::Operation listing = [&]() -> awaitable<json> {
    ++runs;
    co_await sleep_ms(20);
    co_return json{{"run", runs}};
  };
  Loop loop;
  std::vector<json> answers;
  for (int i = 0; i < 5; ++i)
    loop.spawn([&]() -> awaitable<void> {
      auto pending = cache.get_or_execute("apps", listing, 120.0, false);
      answers.push_back(co_await std::move(pending));
    });
  loop.run();
  EXPECT_EQ(runs, 1);
  for (const auto& a : answers) EXPECT_EQ(a, (json{{"run", 1}}));

  auto ask = [&](bool force) {
    json out;
    Loop l;
    l.spawn([&]() -> awaitable<void> {
      auto pending = cache.get_or_execute("apps", listing, 120.0, force);
      out = co_await std::move(pending);
    });
    l.run();
    return out;
  };
  now += 100;
  EXPECT_EQ(ask(false), (json{{"run", 1}}));
  now += 30;  // 130 s after the run
  EXPECT_EQ(ask(false), (json{{"run", 2}}));
  EXPECT_EQ(ask(true), (json{{"run", 3}}));
  EXPECT_EQ(ask(true), (json{{"run", 4}}));
  EXPECT_EQ(ask(false), (json{{"run", 4}}));
}

TEST(ResultCache, ErrorsAreServedAndExceptionsAreNotStored) {
  double now = 0;
  ResultCache cache([&] { return now; });
  int runs = 0;
  bool throw_next = true;
  ResultCache::Operation op = [&]() -> awaitable<json> {
    ++runs;
    if (throw_next) throw std::runtime_error("boom");
    co_return json{{"status", "error"}, {"message", "Failed to get installed applications: no dpkg"}};
  };
  auto ask = [&] {
    json out;
    std::string error;
    Loop l;
    l.spawn([&]() -> awaitable<void> {
      try {
        auto pending = cache.get_or_execute("k", op, 60.0, false);
        out = co_await std::move(pending);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    l.run();
    return error.empty() ? out : json(error);
  };
  EXPECT_EQ(ask(), json("boom"));
  throw_next = false;
  EXPECT_EQ(ask()["status"], "error");
  now += 59;
  EXPECT_EQ(ask()["status"], "error");
  EXPECT_EQ(runs, 2);  // the error object was served from the cache
}

TEST(ResultCache, ExclusiveRunsRefuseASecondCaller) {
  ResultCache cache;
  Loop loop;
  std::optional<json> first, second;
  bool second_done_early = false;
  ResultCache::Operation install = []() -> awaitable<json> {
    co_await sleep_ms(50);
    co_return json{{"status", "success"}};
  };
  loop.spawn([&]() -> awaitable<void> {
    auto pending = cache.run_exclusive("install_updates", install);
    first = co_await std::move(pending);
  });
  loop.spawn([&]() -> awaitable<void> {
    auto pending = cache.run_exclusive("install_updates", install);
    second = co_await std::move(pending);
    second_done_early = !first.has_value();
  });
  loop.run();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["status"], "success");
  EXPECT_FALSE(second);
  EXPECT_TRUE(second_done_early);
  // Free again once the first returned.
  Loop again;
  std::optional<json> third;
  again.spawn([&]() -> awaitable<void> {
    auto pending = cache.run_exclusive("install_updates", install);
    third = co_await std::move(pending);
  });
  again.run();
  EXPECT_TRUE(third);
}

TEST(ResourceReply, KeyOrderAndOptionalParts) {
  EXPECT_EQ(tamber::wire::dumps(resource_command_reply("r", "c", "agent", json{{"status", "success"}}, "", json::array(), "id-1")),
            R"({"type": "set_resource_command_result", "resource_id": "r", "command_id": "c", "connector_type": "agent", "result": {"status": "success"}, "request_id": "id-1"})");
  for (const json& dropped : {json(nullptr), json(""), json(0), json(false)})
    EXPECT_FALSE(resource_command_reply("r", "c", "agent", json::object(), "", json::array(), dropped).contains("request_id")) << dropped;
  auto docker = resource_command_reply("host", "docker_host_info", "docker", json::object(), "oops", json::array({json{{"command_id", "x"}}}));
  EXPECT_EQ(docker["error"], "oops");
  EXPECT_EQ(docker["updated_commands"].size(), 1u);
}

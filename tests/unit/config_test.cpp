#include "config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/base64.hpp"
#include "support/temp_dir.hpp"

namespace config = tamber::config;
using tamber::json;
using tamber::testing::read_file;
using tamber::testing::ScopedEnv;
using tamber::testing::TempDir;
using tamber::testing::write_file;

namespace {

struct ConfigDir : ::testing::Test {
  TempDir dir;
  ScopedEnv env{"CONFIG_DIR", dir.path().c_str()};
  void SetUp() override { config::reset_current_config_file(); }
  void TearDown() override { config::reset_current_config_file(); }
};

mode_t mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(ConfigDir, TomlWinsOverJsonAndSavesGoBackToIt) {
  write_file(dir / "config.toml", "[agent]\njwt = \"from-toml\"\n");
  write_file(dir / "config.json", R"({"agent": {"jwt": "from-json"}})");
  auto doc = config::load();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["agent"]["jwt"], "from-toml");
  (*doc)["agent"]["jwt"] = "new";
  config::save(*doc);
  EXPECT_NE(read_file(dir / "config.toml").find("new"), std::string::npos);
  EXPECT_NE(read_file(dir / "config.json").find("from-json"), std::string::npos);
}

TEST_F(ConfigDir, JsonOnlyIsSavedAsJsonAndSurvivesDeleteConfig) {
  write_file(dir / "config.json", R"({"agent": {"jwt": "a"}})");
  auto doc = config::load();
  ASSERT_TRUE(doc);
  (*doc)["agent"]["connection_url"] = "ws://x";
  config::save(*doc);
  auto reread = tamber::wire::parse(read_file(dir / "config.json"));
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)["agent"]["connection_url"], "ws://x");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
  config::delete_config();
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
}

TEST_F(ConfigDir, SaveCreatesOwnerOnlyFileAndParentDirectory) {
  ScopedEnv nested("CONFIG_DIR", (dir / "nested/conf").c_str());
  config::save(json{{"agent", {{"jwt", "secret"}, {"registration_url", "http://r"}, {"connection_url", "ws://c"}}}});
  const std::string path = dir / "nested/conf/config.toml";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(mode_of(path), 0600u);
  auto doc = config::load();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["agent"]["connection_url"], "ws://c");
}

TEST_F(ConfigDir, NoFilesMeansAbsentAndDeletesAreQuiet) {
  EXPECT_FALSE(config::load());
  EXPECT_FALSE(config::load_distribution_config());
  EXPECT_NO_THROW(config::delete_config());
  EXPECT_NO_THROW(config::delete_distribution_config());
}

TEST_F(ConfigDir, SyntaxErrorsAreRaised) {
  write_file(dir / "config.toml", "[agent\njwt = ");
  EXPECT_THROW(config::load(), config::ConfigError);
  write_file(dir / "distribution.toml", "registration_token = = 1");
  EXPECT_THROW(config::load_distribution_config(), config::ConfigError);
}

TEST_F(ConfigDir, DistributionValuesAreDecoded) {
  const std::string token = tamber::base64::encode("tok\xc3\xa9n");
  write_file(dir / "distribution.toml",
             "[distribution]\nregistration_token = \"" + token + "***\"\nregistration_url = \"" +
                 tamber::base64::encode("http://h/api/agenttoken") + "\"\nconnection_url = \"\"\nother = \"kept\"\n"
                 "[extra]\nx = 1\n");
  auto doc = config::load_distribution_config();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["distribution"]["registration_token"], "tok\xc3\xa9n");
  EXPECT_EQ((*doc)["distribution"]["registration_url"], "http://h/api/agenttoken");
  EXPECT_EQ((*doc)["distribution"]["connection_url"], "");
  EXPECT_EQ((*doc)["distribution"]["other"], "kept");
  EXPECT_EQ((*doc)["extra"]["x"], 1);
}

TEST_F(ConfigDir, BadDistributionValuesAndEmptyDocument) {
  write_file(dir / "distribution.toml", "");
  EXPECT_FALSE(config::load_distribution_config());
  for (const std::string& bad : std::vector<std::string>{"not base64!", tamber::base64::encode("\xff\xfe")}) {
    write_file(dir / "distribution.toml", "[distribution]\nregistration_token = \"" + bad + "\"\n");
    EXPECT_THROW(config::load_distribution_config(), config::ConfigError) << bad;
  }
}

TEST(Config, UnsetConfigDirUsesWorkingDirectory) {
  TempDir dir;
  ScopedEnv env("CONFIG_DIR", nullptr);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  config::reset_current_config_file();
  config::save(json{{"agent", {{"jwt", "x"}}}});
  EXPECT_TRUE(std::filesystem::exists(dir / "config.toml"));
  write_file(dir / "distribution.toml", "[distribution]\n");
  config::delete_distribution_config();
  EXPECT_FALSE(std::filesystem::exists(dir / "distribution.toml"));
  std::filesystem::current_path(old);
  config::reset_current_config_file();
}

// A save killed at any moment leaves either the old file or the new one, whole.
TEST_F(ConfigDir, KillDuringSaveNeverLeavesAHalfWrittenFile) {
  const std::string big(200000, 'x');
  config::save(json{{"agent", {{"jwt", "old"}, {"pad", big}}}});
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0;; ++i) config::save(json{{"agent", {{"jwt", "new" + std::to_string(i)}, {"pad", big}}}});
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    config::reset_current_config_file();
    auto doc = config::load();
    ASSERT_TRUE(doc) << "round " << round;
    EXPECT_EQ((*doc)["agent"]["pad"], big) << "round " << round;
  }
}

TEST_F(ConfigDir, ConcurrentSavesNeverMixAndLeaveNoTemporaryFiles) {
  // The token refresh thread and the connection may save at once: each save is whole, and the
  // file is one of them at every moment.
  const std::string pad(50000, 'p');
  config::save(json{{"agent", {{"jwt", "first"}, {"pad", pad}}}});
  std::vector<std::thread> savers;
  for (int t = 0; t < 6; ++t)
    savers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) config::save(json{{"agent", {{"jwt", "t" + std::to_string(t)}, {"pad", pad}}}});
    });
  for (int i = 0; i < 100; ++i) {
    config::reset_current_config_file();
    const auto doc = config::load();
    if (!doc) {
      ADD_FAILURE() << "no configuration while saves ran";  // (no early return: the savers must be joined)
      break;
    }
    EXPECT_EQ((*doc)["agent"]["pad"], pad);
  }
  for (auto& s : savers) s.join();
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "config.toml") << "left behind: " << e.path();
}

// Self-update end to end: the development server serves a package, the real agent downloads and
// verifies it and starts the installer script. The package manager is a recording stand-in,
// bind-mounted over /usr/local/sbin (first on the installer's search path) in a private mount
// namespace, so nothing is installed on this machine.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string& path, const std::string& text, std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, mode);
}

std::string sha256_hex(const std::string& data, bool capitals) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  const char* digits = capitals ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Update : ::testing::Test {
  TempDir work;
  std::string files = work / "files";
  std::string fakebin = work / "fakebin";
  std::string tmp = work / "tmp";
  std::string record = work / "record.txt";
  std::string package;
  std::vector<std::string> wrapper;

  void SetUp() override {
    for (const auto& d : {files, fakebin, tmp}) std::filesystem::create_directories(d);
    std::mt19937 rng(5);
    package.resize(300000);
    for (auto& c : package) c = static_cast<char>(rng());
    write(files + "/agent.deb", package);
    // The first install fails, so the script's repair-and-retry path runs too. What dpkg was
    // given is kept, since the package is removed once the installer ends.
    const std::string fake = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + record +
                             "\nif [ \"$1\" = -i ]; then cp \"$2\" " + record + ".pkg; fi" +
                             "\nif [ \"$1\" = -i ] && [ ! -e " + record + ".failed ]; then touch " + record +
                             ".failed; exit 1; fi\nexit 0\n";
    for (const char* tool : {"dpkg", "apt-get"}) write(fakebin + "/" + tool, fake, std::filesystem::perms(0755));
    wrapper = with_bind_mounts({{fakebin, "/usr/local/sbin"}});
    if (wrapper.empty()) GTEST_SKIP() << "this machine cannot make mount namespaces (unshare --mount failed)";
  }
  // The package dpkg was given last: a new file of its own for each update.
  std::string installed() const {
    const std::string r = read(record);
    const auto at = r.rfind("dpkg -i ");
    return at == std::string::npos ? "" : r.substr(at + 8, r.find('\n', at) - at - 8);
  }
  std::string install_log() const { return tmp + "/tamberline-update/tamberline_update.log"; }
  // The staged files (packages, scripts) left in the update directory.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp + "/tamberline-update"))
      if (e.path().filename().string().starts_with("tamberline_")) out.push_back(e.path().filename().string());
    std::erase(out, "tamberline_update.log");
    return out;
  }
};

json update_message(const std::string& url, const std::string& hash, const std::string& version = "9.9.9") {
  json info = json::object();
  if (!version.empty()) info["version"] = version;
  info["url"] = url;
  info["hash"] = hash;
  return {{"type", "update"}, {"info", info}};
}

}  // namespace

TEST_F(Update, UpdateMessageDownloadsVerifiesAndStartsTheInstaller) {
  RegisteredAgent a(DevserverOptions{{"--files", files}});
  a.start({"--cli", "--debug"}, {{"TMPDIR", tmp}}, wrapper);
  const std::string url = a.server.base_url() + "/files/agent.deb";

  // Capital letters in the digest are accepted.
  a.server.send(a.id, update_message(url, sha256_hex(package, true)));
  ASSERT_TRUE(eventually([&] { return read(install_log()).find("Update installation completed") != std::string::npos; }))
      << a.agent->log() << read(install_log());
  EXPECT_EQ(read(record + ".pkg"), package);
  const std::string first = installed();
  EXPECT_TRUE(first.starts_with(tmp + "/tamberline-update/tamberline_setup-") && first.ends_with(".deb")) << first;
  EXPECT_EQ(read(record), "dpkg --configure -a\ndpkg -i " + first + "\napt-get install -f -y\ndpkg -i " + first + "\n");
  const std::string log = read(install_log());
  for (const char* line : {"Starting update installation at", "Installing package: ", "Configuring interrupted packages...",
                           "Initial install failed, fixing dependencies...", "Retrying package installation...",
                           "Package installed successfully on retry"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_TRUE(a.agent->wait_for_log("Agent update installed successfully."));
  struct stat st{};
  ASSERT_EQ(::stat((tmp + "/tamberline-update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The package and its script are gone once the installer has ended.
  EXPECT_TRUE(eventually([&] { return staged().empty(); })) << staged().front();

  // A wrong digest installs nothing and leaves nothing behind.
  std::filesystem::remove(record);
  a.server.send(a.id, update_message(url, std::string(64, 'a')));
  EXPECT_TRUE(a.agent->wait_for_log("Update hash mismatch: expected " + std::string(64, 'a') + ", got " +
                                    sha256_hex(package, false) + ".")) << a.agent->log();
  EXPECT_TRUE(a.agent->wait_for_log("Aborting update command as there's an unsupported file hash."));
  EXPECT_TRUE(staged().empty()) << staged().front();

  // Refusals: no version, no info, a server error.
  a.server.send(a.id, update_message(url, sha256_hex(package, false), ""));
  EXPECT_TRUE(a.agent->wait_for_log("Update command is missing required fields '"));
  a.server.send(a.id, json{{"type", "update"}});
  EXPECT_TRUE(a.agent->wait_for_log("No update info received: "));
  a.server.send(a.id, update_message(a.server.base_url() + "/files/missing.deb", sha256_hex(package, false)));
  EXPECT_TRUE(a.agent->wait_for_log("HTTP 404"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(record)) << read(record);
  // The agent is still connected and working.
  EXPECT_EQ(a.call("get_file_info", {"/"})["success"], true);
}

TEST_F(Update, ManualUpdateAndNoPackageType) {
  Devserver server(work, DevserverOptions{{"--files", files}});
  const std::string url = server.base_url() + "/files/agent.deb";
  std::vector<std::string> argv = wrapper;
  for (std::string a : {std::string(AGENT_BINARY), std::string("--update"), std::string("--url"), url,
                        std::string("--hash"), sha256_hex(package, false)})
    argv.push_back(a);
  {
    ChildProcess run(argv, {{"TMPDIR", tmp}, {"DEBUG", "1"}}, work / "manual.log");
    ASSERT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_NE(run.log().find("Update file downloaded and hash verified."), std::string::npos) << run.log();
    EXPECT_NE(run.log().find("Manual update completed successfully"), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return read(record).find("dpkg -i " + tmp + "/tamberline-update/tamberline_setup-") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return read(record + ".pkg") == package; }));

  // An unknown distribution without dpkg or rpm on the search path: nothing to install with.
  write(work / "os-release", "NAME=\"Arch Linux\"\nID=arch\n");
  argv = with_bind_mounts({{fakebin, "/usr/local/sbin"}, {work / "os-release", "/etc/os-release"}});
  for (std::string a : {std::string(AGENT_BINARY), std::string("--update"), std::string("--url"), url,
                        std::string("--hash"), sha256_hex(package, false)})
    argv.push_back(a);
  ChildProcess none(argv, {{"TMPDIR", tmp}, {"PATH", work / "empty"}}, work / "none.log");
  ASSERT_EQ(none.wait(60s), 0) << none.log();
  EXPECT_NE(none.log().find("Aborting update command as there's no supported package type."), std::string::npos)
      << none.log();
}

// A local user who takes the staging folder's name first cannot block updates, and a package
// served behind redirects (as download mirrors do) is followed to its file.
TEST_F(Update, StagingCannotBeBlockedAndRedirectsAreFollowed) {
  Devserver server(work, DevserverOptions{{"--files", files}});
  const std::string squatted = tmp + "/tamberline-update";
  std::filesystem::create_directories(squatted);
  ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  ::chmod(squatted.c_str(), 0777);
  const std::string ports = work / "web.ports";
  ChildProcess web({"/usr/bin/python3", std::string(TESTS_SOURCE_DIR) + "/e2e/fixtures/http_fixture.py", ports}, {}, work / "web.log");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ports); })) << web.log();
  const std::string mirror = "http://127.0.0.1:" + read(ports).substr(0, read(ports).find(' '));
  auto escaped = [](const std::string& url) {
    std::string out;
    for (unsigned char c : url) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    return out;
  };
  // Two hops: the mirror sends the client on to itself, then to the server holding the file.
  const std::string url = mirror + "/goto?to=" + escaped(mirror + "/goto?status=307&to=" + escaped(server.base_url() + "/files/agent.deb"));
  std::vector<std::string> argv = wrapper;
  for (std::string a : {std::string(AGENT_BINARY), std::string("--update"), std::string("--url"), url, std::string("--hash"),
                        sha256_hex(package, false)})
    argv.push_back(a);
  ChildProcess run(argv, {{"TMPDIR", tmp}}, work / "manual.log");
  ASSERT_EQ(run.wait(60s), 0) << run.log();
  EXPECT_NE(run.log().find("Update file downloaded and hash verified."), std::string::npos) << run.log();
  ASSERT_TRUE(eventually([&] { return read(record + ".pkg") == package; })) << run.log();
  EXPECT_TRUE(installed().starts_with(squatted + "-")) << installed();
  struct stat st{};
  ASSERT_EQ(::stat(std::filesystem::path(installed()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(std::filesystem::is_empty(squatted)) << "nothing was put in the squatter's folder";
}

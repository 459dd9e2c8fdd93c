// The development server's browser console, used as a newcomer would: Chromium driven by
// playwright-core (tests/console/newcomer.mjs) against the real server and a registered service
// with a user session on Xvfb. Runs in a network namespace of its own (in_netns.sh) for the
// remote desktop's WebRTC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platforms/process.hpp"
#include "support/browser.hpp"
#include "support/harness.hpp"
#include "support/user_session.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>

using namespace tamber;
using namespace tamber::testing;

namespace {

std::string sha256_of(const std::string& path) {
  const std::string data = read_file(path);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
  return hex;
}

// The whole screen in one colour, held by a connection that stays open: the X server starts
// afresh (a black screen) when its last client leaves.
struct Painted {
  Display* display;
  Painted(const std::string& name, unsigned long rgb) : display(XOpenDisplay(name.c_str())) {
    if (!display) return;
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, DefaultRootWindow(display), gc, 0, 0, 1024, 768);
    XFreeGC(display, gc);
    XSync(display, False);
  }
  ~Painted() {
    if (display) XCloseDisplay(display);
  }
};

}  // namespace

TEST(Console, ANewcomerLogsInAndUsesEveryView) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  const auto node = subprocess::which("node");
  if (!node || !Browser::program() || !subprocess::which("Xvfb") || !subprocess::which("xdotool") || !subprocess::which("xclip"))
    GTEST_SKIP() << "needs node, chromium, Xvfb, xdotool and xclip";
  ASSERT_TRUE(std::filesystem::exists(std::string(CONSOLE_TEST_DIR) + "/node_modules/playwright-core"))
      << "playwright-core is not installed: run scripts/setup";

  ::umask(022);  // the agent's mask, and so the modes of what it creates
  XvfbServer x(160, "1024x768x24");
  ASSERT_TRUE(x.ready()) << x.log();
  Painted painted(x.name(), 0x20B0C0);
  ASSERT_NE(painted.display, nullptr);
  TestUser user;
  ASSERT_TRUE(user.created);
  RegisteredAgent a;
  ASSERT_TRUE(start_with_user_agent(a, user, x.name())) << a.agent->log() << user_agent_logs(user);

  // What the newcomer works on: a folder holding a file whose name is markup, and 20 MiB to
  // upload into it.
  TempDir work;
  ::chmod(work.path().c_str(), 0755);
  const std::string folder = work / "shared";
  std::filesystem::create_directories(folder);
  write_file(folder + "/<img src=x onerror=alert(1)>", "not markup\n");
  const std::string upload = work / "twenty.bin";
  {
    std::string data(20u << 20, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < data.size(); i += 8) {
      const auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    write_file(upload, data);
  }
  const std::string screenshots = std::string(CONSOLE_OUTPUT_DIR) + "/console";
  std::filesystem::remove_all(screenshots);
  std::filesystem::create_directories(screenshots);

  ChildProcess driver({*node, std::string(CONSOLE_TEST_DIR) + "/newcomer.mjs"},
                      {{"CONSOLE_URL", a.server.base_url()}, {"CONSOLE_TOKEN", a.server.control_token()},
                       {"AGENT_ID", a.id}, {"FOLDER", folder}, {"UPLOAD_FILE", upload}, {"UPLOAD_SHA256", sha256_of(upload)},
                       {"SCREENSHOTS", screenshots}, {"CHROMIUM", *Browser::program()}, {"X_DISPLAY", x.name()},
                       {"PAINTED", "32,176,192"}},
                      work / "newcomer.log");
  const auto status = driver.wait(std::chrono::seconds(240));
  EXPECT_EQ(status, 0) << driver.log() << "\n--- agent ---\n" << a.agent->log().substr(0, 20000)
                       << "\n--- user agent ---\n" << user_agent_logs(user);
  if (!status) driver.signal(SIGKILL);

  // The upload reached the agent's disk whole.
  ASSERT_TRUE(std::filesystem::exists(folder + "/twenty.bin")) << driver.log();
  EXPECT_EQ(sha256_of(folder + "/twenty.bin"), sha256_of(upload));
  // What the newcomer did in the views happened on the machine: the folder made and renamed.
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/renamed-by-console"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/made-by-console"));
  // What the newcomer made has the usual modes, and the short upload left nothing in place.
  const auto mode = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(folder + "/twenty.bin"), 0644u);
  EXPECT_EQ(mode(folder + "/renamed-by-console"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(folder + "/short.bin"));
  // The log out ended the shell the terminal view had opened.
  EXPECT_TRUE(eventually([&] { return open_ptys(a.agent->pid()) == 0; }, std::chrono::seconds(10)))
      << open_ptys(a.agent->pid()) << " terminals still open";
  for (const char* view : {"login", "agents", "files", "terminal", "scripts", "inventory", "processes", "desktop"})
    EXPECT_TRUE(std::filesystem::exists(screenshots + "/" + view + ".png")) << view;
}

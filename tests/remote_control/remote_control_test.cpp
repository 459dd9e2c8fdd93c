// Remote control end to end: the real service and its user agent on an Xvfb display of a real
// user, signalling through the development server, and two operators: headless Chromium, and an
// independent WebRTC implementation in Node (werift_operator.mjs) with ffmpeg decoding its video.
// Runs in a network namespace of its own with a non-loopback address (in_netns.sh), which is
// what both ICE agents gather as their host candidate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platforms/linux/procfs.hpp"
#include "platforms/process.hpp"
#include "support/browser.hpp"
#include "support/harness.hpp"
#include "support/remote_operator.hpp"
#include "support/user_session.hpp"
#include "support/xvfb.hpp"

// X11 last: its macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using namespace tamber;
using namespace tamber::testing;

namespace {

struct Xvfb {
  XvfbServer server{120, "1280x720x24"};
  Display* display = nullptr;

  Xvfb() {
    display = XOpenDisplay(name().c_str());
    if (!display) return;
    // Two monitors of different sizes; this connection holds them (RandR drops a client's
    // monitors when it goes).
    add_monitor("left", 0, 800);
    add_monitor("right", 800, 480);
    XSync(display, False);
  }
  ~Xvfb() {
    if (display) XCloseDisplay(display);
  }
  std::string name() const { return server.name(); }

  void add_monitor(const char* label, int left, int width) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display, 0);
    m->name = XInternAtom(display, label, False);
    m->x = left;
    m->y = 0;
    m->width = width;
    m->height = 720;
    m->mwidth = 200;
    m->mheight = 190;
    XRRSetMonitor(display, DefaultRootWindow(display), m);
    XRRFreeMonitors(m);
  }
  void paint(unsigned long rgb, int left = 0, int width = 1280) {
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, DefaultRootWindow(display), gc, left, 0, static_cast<unsigned>(width), 720);
    XFreeGC(display, gc);
    XSync(display, False);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
};

bool near(const json& rgb, int r, int g, int b) {
  if (!rgb.is_array() || rgb.size() != 3) return false;
  return std::abs(rgb[0].get<int>() - r) < 24 && std::abs(rgb[1].get<int>() - g) < 24 && std::abs(rgb[2].get<int>() - b) < 24;
}

// Clock ticks of user and system time the process has used.
long cpu_ticks(int pid) {
  const auto p = procfs::read_process(pid);
  return p ? static_cast<long>(p->cpu_ticks) : 0;
}

long cpu_ticks_over(int pid, std::chrono::milliseconds span) {
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(span);
  return cpu_ticks(pid) - before;
}

// A UDP port that takes every request and answers none: a STUN or TURN server gone silent.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.213.0.1", &address.sin_addr);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

std::string module_path() { return (std::filesystem::path(AGENT_BINARY).parent_path() / "libtamberline-webrtc.so").string(); }

// What every operator manages once its video runs: input on the agent's channel lands scaled
// back to the screen (the primary monitor, 1280 wide, at the medium preset's 0.8); its own
// "control" channel becomes the primary one and carries input too; the clipboard goes both
// ways, set by the operator and read by xclip, set with xclip and sent to the operator once
// monitoring is on.
void expect_input_and_clipboard(Xvfb& x, const Evaluate& evaluate) {
  ASSERT_EQ(evaluate("rc.until(() => rc.channels.input && rc.channels.input.readyState === 'open', 10000)"), true);
  evaluate(R"(rc.send('input', {type: 'mouse', action: 'move', x: 400, y: 200}))");
  EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair<int, int>(500, 250); }, std::chrono::seconds(5)))
      << x.pointer().first << "," << x.pointer().second;
  ASSERT_EQ(evaluate("rc.open('control')"), true);
  ASSERT_EQ(evaluate("rc.until(() => rc.channels.control.readyState === 'open', 10000)"), true);
  evaluate(R"(rc.send('control', [{type: 'mouse', action: 'move', x: 80, y: 40}, {type: 'mouse', action: 'move', x: 600, y: 560}]))");
  EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair<int, int>(750, 700); }, std::chrono::seconds(5)))
      << x.pointer().first << "," << x.pointer().second;

  evaluate(R"(rc.send('control', {type: 'clipboard', action: 'set', text: 'canary-of-the-operator: é €'}))");
  subprocess::Options on_display;
  on_display.env = subprocess::current_environment();
  (*on_display.env)["DISPLAY"] = x.name();
  on_display.timeout = std::chrono::seconds(10);
  EXPECT_TRUE(eventually([&] {
    return subprocess::run({"xclip", "-o", "-selection", "clipboard"}, on_display).out == "canary-of-the-operator: é €";
  }, std::chrono::seconds(5)));
  evaluate(R"(rc.send('control', {type: 'clipboard', action: 'enable'}))");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  subprocess::Options xclip_in = on_display;
  xclip_in.input = "canary-of-the-user 😀";
  xclip_in.capture = false;
  subprocess::run({"xclip", "-i", "-selection", "clipboard"}, xclip_in);
  const json expected = {{"type", "clipboard"}, {"action", "set"}, {"text", "canary-of-the-user 😀"}};
  EXPECT_EQ(evaluate("rc.until(() => rc.messages.find(m => m.includes('canary-of-the-user')), 10000)"), wire::dumps(expected));
}

}  // namespace

TEST(RemoteControl, AnOperatorInChromiumSeesTheScreenDrivesThePointerAndSharesTheClipboard) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  if (!subprocess::which("Xvfb") || !subprocess::which("xclip") || !Browser::program())
    GTEST_SKIP() << "needs Xvfb, xclip and chromium";
  ASSERT_TRUE(std::filesystem::exists(module_path())) << "the WebRTC module was not built";
  Xvfb x;
  ASSERT_NE(x.display, nullptr);
  x.paint(0x30C050, 0, 800);
  x.paint(0x2040E0, 800, 480);
  TestUser user;
  ASSERT_TRUE(user.created);
  RegisteredAgent a;
  ASSERT_TRUE(start_with_user_agent(a, user, x.name())) << a.agent->log() << user_agent_logs(user);
  const auto agents = user_agents_of(user.account.credentials.uid);
  ASSERT_EQ(agents.size(), 1u);
  const int ua = agents[0].pid;

  Browser browser;
  ASSERT_EQ(browser.evaluate(operator_page()), true);
  json operator_side;
  try {
    operator_side = connect_operator(a, browser, "rc", "rc1", {{"video_quality", "medium"}});
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << a.agent->log() << user_agent_logs(user) << browser.log();
  }

  // The first frame: the primary (left) monitor at the medium preset's 0.8, in its colour.
  const json first = browser.evaluate("rc.firstFrame()");
  ASSERT_TRUE(first.is_object()) << user_agent_logs(user);
  EXPECT_EQ(first.value("width", 0), 640);
  EXPECT_EQ(first.value("height", 0), 576);
  EXPECT_TRUE(near(browser.evaluate("rc.sample(320, 288)"), 0x30, 0xC0, 0x50)) << browser.evaluate("rc.sample(320, 288)");
  // A new colour on the screen reaches the page.
  x.paint(0xD02060, 0, 800);
  EXPECT_TRUE(eventually([&] { return near(browser.evaluate("rc.sample(100, 100)"), 0xD0, 0x20, 0x60); },
                         std::chrono::seconds(10)))
      << browser.evaluate("rc.sample(100, 100)");

  ASSERT_NO_FATAL_FAILURE(expect_input_and_clipboard(x, [&browser](const std::string& e) { return browser.evaluate(e); }));

  // The other monitor, narrower: the video takes its size and colour, and positions land on it.
  a.server.send(a.id, webrtc("webrtc_monitor_switch", "rc1", {{"monitor", 2}}));
  EXPECT_TRUE(eventually([&] {
    return browser.evaluate("rc.video.videoWidth") == 384 && near(browser.evaluate("rc.sample(200, 200)"), 0x20, 0x40, 0xE0);
  }, std::chrono::seconds(10))) << browser.evaluate("[rc.video.videoWidth, rc.video.videoHeight]") << browser.evaluate("rc.sample(200, 200)");
  browser.evaluate(R"(rc.send('control', {type: 'mouse', action: 'move', x: 100, y: 100}))");
  EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair<int, int>(925, 125); }, std::chrono::seconds(5)))
      << x.pointer().first << "," << x.pointer().second;

  // A second operator at the same time, of the whole screen, naming STUN and TURN servers that
  // never answer: ICE gathering gives up on them and the offer carries the host candidates; the
  // TURN credentials reach no log. Its end leaves the first session streaming.
  ASSERT_EQ(browser.evaluate("window.rc2 = operator(); true"), true);
  x.paint(0x00FF00, 0, 800);  // pure green: shifted well past the tolerance by a wrong colour matrix
  SilentServer silent;
  ASSERT_NE(silent.port, 0) << "10.213.0.1 is the address the network namespace gives (in_netns.sh)";
  const std::string at = "10.213.0.1:" + std::to_string(silent.port);
  const json dead_servers = json::array({json{{"urls", "stun:" + at}},
                                         json{{"urls", json::array({"turn:" + at + "?transport=udp"})},
                                              {"username", "turn-user-canary"}, {"credential", "turn-secret-canary"}}});
  const auto offers_before = start_webrtc(a, "rc2", {{"video_quality", "high"}, {"monitor", "all"}, {"ice_servers", dead_servers}});
  // While the second session gathers, the first one's commands are carried out.
  a.server.send(a.id, webrtc("webrtc_monitor_switch", "rc1", {{"monitor", 1}}));
  EXPECT_TRUE(eventually([&] { return browser.evaluate("rc.video.videoWidth") == 640; }, std::chrono::seconds(10)));
  ASSERT_NO_THROW(answer_offer(a, browser, "rc2", "rc2", offers_before)) << user_agent_logs(user);
  {
    // The user agent's log is in the order things happened: the switch came before the second
    // offer was made (gathering with the silent servers takes seconds; the switch, moments).
    const auto log = user_agent_logs(user);
    const auto switched = log.find("Switched monitor to 1 for session rc1");
    const auto second_offer = log.rfind("Offer carries");
    ASSERT_NE(switched, std::string::npos);
    EXPECT_LT(switched, second_offer) << "the first session's switch waited for the second's ICE gathering";
  }
  const json second = browser.evaluate("rc2.firstFrame()");
  ASSERT_TRUE(second.is_object()) << user_agent_logs(user);
  // The whole screen at full size (an HD picture: its colours must still come out right).
  EXPECT_EQ(second.value("width", 0), 1280);
  EXPECT_EQ(second.value("height", 0), 720);
  EXPECT_TRUE(eventually([&] {
    return near(browser.evaluate("rc2.sample(100, 100)"), 0x00, 0xFF, 0x00) && near(browser.evaluate("rc2.sample(1000, 100)"), 0x20, 0x40, 0xE0);
  }, std::chrono::seconds(10))) << browser.evaluate("rc2.sample(100, 100)") << browser.evaluate("rc2.sample(1000, 100)");
  // Its operator leaves without a word (the browser closes the connection): the user agent
  // notices the silence and ends the session; a stop after that still gets its answer.
  browser.evaluate("rc2.pc.close(); true");
  EXPECT_TRUE(eventually([&] { return user_agent_logs(user).find("Cleaning up failed WebRTC session: rc2") != std::string::npos; },
                         std::chrono::seconds(30)));
  a.server.send(a.id, webrtc("webrtc_stop", "rc2"));
  ASSERT_FALSE(a.server.messages("webrtc_stopped", 1, 30).empty());

  // Bad signalling leaves the running session alone: a malformed answer, an unknown session, a
  // candidate without its type.
  a.server.send(a.id, webrtc("webrtc_answer", "rc1", {{"answer", {{"type", "answer"}, {"sdp", "not a session description"}}}}));
  a.server.send(a.id, webrtc("webrtc_answer", "nope", {{"answer", operator_side["answer"]}}));
  std::string refused = operator_side["answer"]["sdp"];
  if (const auto video = refused.find("m=video "); video != std::string::npos)
    refused.replace(video + 8, refused.find(' ', video + 8) - (video + 8), "0");
  a.server.send(a.id, webrtc("webrtc_answer", "rc1", {{"answer", {{"type", "answer"}, {"sdp", refused}}}}));
  a.server.send(a.id, webrtc("webrtc_ice_candidate", "nope", {{"candidate", operator_side["candidates"][0]}}));
  a.server.send(a.id, webrtc("webrtc_ice_candidate", "rc1", {{"candidate", {{"candidate", "candidate:1 1 udp 1 10.0.0.1 9"}}}}));
  a.server.send(a.id, webrtc("webrtc_stop", "nope"));
  ASSERT_GE(a.server.messages("webrtc_stopped", 2, 30).size(), 2u);
  x.paint(0xE0E020, 0, 800);
  EXPECT_TRUE(eventually([&] { return near(browser.evaluate("rc.sample(200, 200)"), 0xE0, 0xE0, 0x20); },
                         std::chrono::seconds(10)))
      << "the first session stopped streaming after the second ended or after bad signalling";
  const auto logs = user_agent_logs(user);
  EXPECT_NE(logs.find("Nothing heard from the operator of session rc2"), std::string::npos);
  EXPECT_NE(logs.find("Stopped WebRTC session: rc2"), std::string::npos);
  EXPECT_NE(logs.find("Failed to set WebRTC answer"), std::string::npos);
  EXPECT_NE(logs.find("the operator refused the video"), std::string::npos);
  EXPECT_NE(logs.find("Session nope not found"), std::string::npos);
  EXPECT_NE(logs.find("Missing 'typ' in candidate"), std::string::npos);

  // Stopping the session ends its capture: the user agent's CPU falls back.
  const long streaming = cpu_ticks_over(ua, std::chrono::seconds(2));
  a.server.send(a.id, webrtc("webrtc_stop", "rc1"));
  ASSERT_GE(a.server.messages("webrtc_stopped", 3, 30).size(), 3u);
  ASSERT_TRUE(eventually([&] { return user_agent_logs(user).find("Stopped WebRTC session: rc1") != std::string::npos; },
                         std::chrono::seconds(10)));
  const long idle = cpu_ticks_over(ua, std::chrono::seconds(2));
  EXPECT_GT(streaming, 2 * idle + 2) << "streaming " << streaming << " ticks, after the stop " << idle;
  // Nothing the operator typed or pasted reached a log.
  EXPECT_EQ(a.agent->log().find("canary-of-the-operator"), std::string::npos);
  EXPECT_EQ(user_agent_logs(user).find("canary-of-the-operator"), std::string::npos);
  EXPECT_EQ(user_agent_logs(user).find("canary-of-the-user"), std::string::npos);
  for (const char* canary : {"turn-user-canary", "turn-secret-canary"}) {
    EXPECT_EQ(a.agent->log().find(canary), std::string::npos) << canary;
    EXPECT_EQ(user_agent_logs(user).find(canary), std::string::npos) << canary;
  }
}

// The same checks with an operator that is neither Chromium nor built on GStreamer: an
// independent WebRTC implementation, strict about what an offer declares, with ffmpeg decoding
// its video.
TEST(RemoteControl, AnIndependentWebrtcPeerSeesTheScreenDrivesThePointerAndSharesTheClipboard) {
  if (::geteuid() != 0 || !subprocess::which("useradd")) GTEST_SKIP() << "needs root and useradd";
  if (!subprocess::which("Xvfb") || !subprocess::which("xclip") || !NodeOperator::available())
    GTEST_SKIP() << "needs Xvfb, xclip, node, ffmpeg and the operator's packages (scripts/setup)";
  ASSERT_TRUE(std::filesystem::exists(module_path())) << "the WebRTC module was not built";
  Xvfb x;
  ASSERT_NE(x.display, nullptr);
  x.paint(0x30C050, 0, 800);
  x.paint(0x2040E0, 800, 480);
  TestUser user;
  ASSERT_TRUE(user.created);
  RegisteredAgent a;
  ASSERT_TRUE(start_with_user_agent(a, user, x.name())) << a.agent->log() << user_agent_logs(user);

  NodeOperator peer;
  const auto evaluate = [&peer](const std::string& e) { return peer.evaluate(e); };
  try {
    connect_operator(a, evaluate, "rc", "w1", {{"video_quality", "medium"}});
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << peer.log() << user_agent_logs(user);
  }
  json first;
  try {
    first = peer.evaluate("rc.firstFrame()");
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n"
           << peer.evaluate("({state: rc.pc.connectionState, ice: rc.pc.iceConnectionState, packets: rc.video.packets, "
                            "keyFrames: rc.video.keyFrames, tracks: rc.tracks, offer: rc.pc.remoteDescription.sdp})")
           << "\n" << peer.log() << user_agent_logs(user);
  }
  ASSERT_TRUE(first.is_object()) << peer.log() << user_agent_logs(user);
  EXPECT_EQ(first.value("width", 0), 640);
  EXPECT_EQ(first.value("height", 0), 576);
  EXPECT_TRUE(near(peer.evaluate("rc.sample(320, 288)"), 0x30, 0xC0, 0x50)) << peer.evaluate("rc.sample(320, 288)");
  x.paint(0xD02060, 0, 800);
  EXPECT_TRUE(eventually([&] { return near(peer.evaluate("rc.sample(100, 100)"), 0xD0, 0x20, 0x60); }, std::chrono::seconds(10)))
      << peer.evaluate("rc.sample(100, 100)");

  ASSERT_NO_FATAL_FAILURE(expect_input_and_clipboard(x, evaluate)) << peer.log();

  a.server.send(a.id, webrtc("webrtc_stop", "w1"));
  EXPECT_FALSE(a.server.messages("webrtc_stopped", 1, 30).empty());
}

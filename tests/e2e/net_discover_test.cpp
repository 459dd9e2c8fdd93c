// net_discover over a fake LAN in network namespaces (veth plus macvlan devices), through the
// development server and the real agent running in the scanning namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "services/net_discover/discovery.hpp"
#include "support/fake_lan.hpp"
#include "support/harness.hpp"
#include "platforms/process.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;
namespace nd = tamber::services::net_discover;

namespace {

struct NetDiscover : ::testing::Test {
  void SetUp() override {
    if (auto why = FakeLan::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// Serves every device of the fake LAN:
//   d1 a page whose <TITLE> spans lines, over HTTP      d2 a self-signed HTTPS page
//   d3 ports 8080 and 3389 open                          d4 no ARP answers, only ICMP
//   d5 HTTP redirecting to d1 (another host), and an HTTPS page without a title under a
//      certificate the agent trusts (SSL_CERT_FILE)
struct Lan {
  TempDir files;
  FakeLan lan{files};
  TestCa ca = make_test_ca(files.path(), "10.77.0.50");

  Lan() {
    write_file(files / "d1.html", "<html><head><TITLE>\n   Office\n  Printer \n</TITLE></head><body>hello</body></html>");
    lan.serve(1, {"80:http:" + files / "d1.html"});
    const std::string cert = files / "self.pem", key = files / "self.key";
    auto made = tamber::subprocess::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                         cert, "-days", "2", "-subj", "/CN=10.77.0.20", "-addext", "subjectAltName=IP:10.77.0.20"},
                                        {.timeout = 60s});
    if (made.exit_code != 0) throw std::runtime_error(made.err);
    write_file(files / "d2.html", "<title>never shown</title>");
    lan.serve(2, {"443:https:" + cert + ":" + key + ":" + files / "d2.html"});
    lan.serve(3, {"3389", "8080"});
    write_file(files / "d5.html", "<html><body>no title here</body></html>");
    lan.serve(5, {"80:redirect:http://10.77.0.10/", "443:https:" + ca.server_cert + ":" + ca.server_key + ":" + files / "d5.html"});
    write_file(files / "hosts", "127.0.0.1 localhost\n10.77.0.10 printer.fake-lan\n");
  }
};

json discover(RegisteredAgent& agent, json request, std::size_t nth) {
  request["type"] = "net_discover";
  agent.server.send(agent.id, request);
  auto replies = agent.server.messages("set_net_discover_result", nth, 90);
  if (replies.size() < nth) throw std::runtime_error("no reply to net_discover: " + agent.agent->log());
  return replies[nth - 1]["message"];
}

std::string vendor_of(const std::string& mac) {
  const auto table = std::filesystem::path(AGENT_BINARY).parent_path().parent_path() / "cache/mac-vendors.txt";
  return nd::VendorTable::load(table.string()).lookup(mac);
}

}  // namespace

TEST_F(NetDiscover, FindsTheDevicesOfTheLan) {
  Lan lan;
  InNetworkNamespace inside(lan.lan.scan_namespace());
  RegisteredAgent agent;
  agent.start({"--cli", "--debug"}, {{"SSL_CERT_FILE", lan.ca.ca_cert}}, with_bind_mounts({{lan.files / "hosts", "/etc/hosts"}}));

  const json reply = discover(agent, json::object(), 1);
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  const json& result = reply["result"];
  std::map<std::string, json> by_ip;
  for (const auto& device : result) {
    EXPECT_EQ(device.size(), 6u) << device.dump();
    by_ip[device["ip"].get<std::string>()] = device;
  }
  // Every device once; the scanning host itself answers the echo follow-up like any other.
  std::vector<std::string> ips;
  for (const auto& [ip, device] : by_ip) ips.push_back(ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.77.0.1", "10.77.0.10", "10.77.0.20", "10.77.0.30", "10.77.0.40", "10.77.0.50"}))
      << result.dump();
  ASSERT_EQ(result.size(), 6u);
  // The ARP answers come first, then the addresses found by echo, in ascending order.
  EXPECT_EQ(result[4]["ip"], "10.77.0.1");
  EXPECT_EQ(result[5]["ip"], "10.77.0.40");

  const json d1 = by_ip["10.77.0.10"];
  EXPECT_EQ(d1["mac"], "00:00:0c:00:00:10");
  EXPECT_EQ(d1["vendor"], vendor_of("00:00:0c:00:00:10"));
  EXPECT_FALSE(d1["vendor"].get<std::string>().empty());
  EXPECT_EQ(d1["hostname"], "printer.fake-lan");
  EXPECT_EQ(d1["open_ports"], json::array({80}));
  EXPECT_EQ(d1["http_title"], "Office\n  Printer");

  const json d2 = by_ip["10.77.0.20"];
  EXPECT_EQ(d2["mac"], "3c:5a:b4:00:00:20");
  EXPECT_EQ(d2["hostname"], "");
  EXPECT_EQ(d2["open_ports"], json::array({443}));
  EXPECT_EQ(d2["http_title"], "HTTPS (SSL error)");

  const json d3 = by_ip["10.77.0.30"];
  EXPECT_EQ(d3["open_ports"], json::array({8080, 3389}));  // the order of the port list
  EXPECT_EQ(d3["http_title"], nullptr);
  EXPECT_EQ(d3["vendor"], vendor_of("b8:27:eb:00:00:30"));

  const json d4 = by_ip["10.77.0.40"];
  EXPECT_EQ(d4, (json{{"ip", "10.77.0.40"}, {"mac", "00:00:00:00:00:00"}, {"hostname", ""}, {"vendor", ""},
                      {"open_ports", json::array()}, {"http_title", nullptr}}));

  // The redirect to another host is not followed: the title comes from HTTPS, which has none.
  const json d5 = by_ip["10.77.0.50"];
  EXPECT_EQ(d5["open_ports"], json::array({80, 443}));
  EXPECT_EQ(d5["http_title"], "HTTPS (no title)");
  // d3 and d5 share an OUI: one table search, both named.
  EXPECT_EQ(d5["vendor"], d3["vendor"]);

  // At most two devices: two ARP answers and no echo follow-up.
  const json limited = discover(agent, {{"max_hosts", 2}}, 2);
  ASSERT_EQ(limited["result"].size(), 2u) << limited.dump();
  for (const auto& device : limited["result"]) EXPECT_NE(device["mac"], "00:00:00:00:00:00");

  const json bad = discover(agent, {{"max_hosts", "all"}}, 3);
  EXPECT_EQ(bad["result"], json::array());
  EXPECT_TRUE(bad.contains("error"));
}

TEST_F(NetDiscover, ALinkWithoutLinkLayerIsSweptWithEcho) {
  TempDir files;
  FakeLan lan(files);
  // A point-to-point link with no Ethernet framing (a tun device nobody reads): only the
  // host's own address there answers.
  const std::string ns = lan.scan_namespace();
  for (std::vector<std::string> step : {std::vector<std::string>{"ip", "-n", ns, "tuntap", "add", "mode", "tun", "name", "ptp0"},
                                        {"ip", "-n", ns, "addr", "add", "10.88.0.1/30", "dev", "ptp0"},
                                        {"ip", "-n", ns, "link", "set", "ptp0", "up"},
                                        // A second address on the LAN's network, and a link-local one.
                                        {"ip", "-n", ns, "link", "add", "lan1", "type", "veth", "peer", "name", "vethlan1"},
                                        {"ip", "-n", ns, "addr", "add", "10.77.0.2/24", "dev", "lan1"},
                                        {"ip", "-n", ns, "addr", "add", "169.254.7.1/16", "dev", "lan1"},
                                        {"ip", "-n", ns, "link", "set", "lan1", "up"},
                                        {"ip", "-n", ns, "link", "set", "vethlan1", "up"}}) {
    auto done = tamber::subprocess::run(step, {.timeout = 10s});
    if (done.exit_code != 0) GTEST_SKIP() << "cannot make the links here: " << done.err;
  }
  InNetworkNamespace inside(ns);
  RegisteredAgent agent;
  agent.start({"--cli", "--debug"});
  const json reply = discover(agent, json::object(), 1);
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  const json& result = reply["result"];
  ASSERT_FALSE(result.empty());
  // The LAN's networks come first (the interface order), the tun's last.
  EXPECT_EQ(result.back(), (json{{"ip", "10.88.0.1"}, {"mac", "N/A (ping mode)"}, {"hostname", "Unknown"}, {"vendor", "Unknown"},
                                 {"open_ports", json::array()}, {"http_title", ""}}));
  EXPECT_EQ(result[result.size() - 2]["ip"], "10.77.0.40");
  EXPECT_TRUE(agent.agent->wait_for_log("[arp] WinPcap not available, falling back to ping sweep for 10.88.0.0/30"));
  EXPECT_TRUE(agent.agent->wait_for_log("[networks] Skipping duplicate network: 10.77.0.0/24 on lan1 (already seen)"));
  EXPECT_TRUE(agent.agent->wait_for_log("[networks] Skipping virtual network: 169.254.0.0/16 on lan1 (virtual IP range)"));
  EXPECT_TRUE(agent.agent->wait_for_log("[net_discover] Found 2 networks to scan"));
}

TEST_F(NetDiscover, RootWithoutRawSocketsFailsTheRun) {
  TempDir files;
  FakeLan lan(files);
  InNetworkNamespace inside(lan.scan_namespace());
  RegisteredAgent agent;
  // Root, but without CAP_NET_RAW (as in a locked-down container).
  agent.start({"--cli", "--debug"}, {}, {"/usr/bin/setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", "--"});
  const json reply = discover(agent, json::object(), 1);
  EXPECT_EQ(reply, (json{{"type", "set_net_discover_result"}, {"result", json::array()},
                         {"error", "Permission denied: run as administrator/root to perform ARP scan."}}));
}

TEST(NetDiscoverRights, ANonRootRunIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  RegisteredAgent agent;
  // The agent's own files belong to the unprivileged account it runs as.
  const std::string as_nobody = "chown -R 65534:65534 '" + agent.dir.path() +
                                "' && exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"";
  agent.start({"--cli", "--debug"}, {}, {"/bin/sh", "-c", as_nobody, "sh"});
  const json reply = discover(agent, json::object(), 1);
  EXPECT_EQ(reply, (json{{"type", "set_net_discover_result"}, {"result", json::array()},
                         {"error", "Insufficient privileges or unsupported platform"}}));
  EXPECT_TRUE(agent.agent->wait_for_log("[platform] Root privileges are required"));
}

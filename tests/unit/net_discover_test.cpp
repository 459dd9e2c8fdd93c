#include "services/net_discover/discovery.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nd = tamber::services::net_discover;
using tamber::testing::TempDir;
using tamber::testing::write_file;

TEST(NetDiscover, NetworksAndTheirHosts) {
  const auto net = nd::Network::from(0xC0A8010Au, 0xFFFFFF00u);  // 192.168.1.10/255.255.255.0
  EXPECT_EQ(net.text(), "192.168.1.0/24");
  const auto hosts = net.hosts();
  ASSERT_EQ(hosts.size(), 254u);
  EXPECT_EQ(nd::ipv4_text(hosts.front()), "192.168.1.1");
  EXPECT_EQ(nd::ipv4_text(hosts.back()), "192.168.1.254");
  EXPECT_EQ(nd::Network::from(0x0A000005u, 0xFFFFFFFCu).hosts().size(), 2u);  // /30
  EXPECT_EQ(nd::Network::from(0x0A000004u, 0xFFFFFFFEu).hosts().size(), 2u);  // /31: both
  EXPECT_EQ(nd::Network::from(0x0A000004u, 0xFFFFFFFFu).hosts(), std::vector<std::uint32_t>{0x0A000004u});
  EXPECT_TRUE(nd::is_virtual_network(nd::Network::from(0xA9FE0101u, 0xFFFF0000u)));
  EXPECT_TRUE(nd::is_virtual_network(nd::Network::from(0xA9FE0101u, 0xFFFFFF00u)));
  EXPECT_TRUE(nd::is_virtual_network(nd::Network::from(0xA9000000u, 0xFF000000u)));  // 169.0.0.0/8 holds it
  EXPECT_FALSE(nd::is_virtual_network(net));
}

TEST(NetDiscover, VirtualInterfaces) {
  const std::pair<const char*, bool> unix_names[] = {{"lo", true},        {"docker0", true}, {"br-1a2b", true}, {"veth12", true},
                                                     {"tun0", true},      {"TAP1", true},    {"eth0", false},   {"enp3s0", false},
                                                     {"wlan0", false},    {"vpn0", false}};
  for (auto [name, virt] : unix_names) EXPECT_EQ(nd::is_virtual_interface(name), virt) << name;
  EXPECT_TRUE(nd::is_virtual_interface("NordLynx Tunnel", true));
  EXPECT_TRUE(nd::is_virtual_interface("{4D36E972-E325-11CE-BFC1-08002BE10318}", true));
  EXPECT_FALSE(nd::is_virtual_interface("Ethernet", true));
}

TEST(NetDiscover, VendorTableFromTheGeneratedFile) {
  TempDir dir;
  write_file(dir / "mac-vendors.txt", "# updated 2022-08-27T20:08:57Z\n000000\tXEROX CORPORATION\n00D0EF\tIGT\nbroken line\n");
  auto table = nd::VendorTable::load(dir / "mac-vendors.txt");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.updated(), "2022-08-27T20:08:57Z");
  EXPECT_EQ(table.lookup("00:d0:ef:12:34:56"), "IGT");
  EXPECT_EQ(table.lookup("00-D0-EF-00-00-01"), "IGT");
  EXPECT_EQ(table.lookup("00:d0:ee:12:34:56"), "");
  EXPECT_EQ(table.lookup("zz:zz"), "");
  EXPECT_EQ(nd::VendorTable::load(dir / "missing").size(), 0u);
}

TEST(NetDiscover, VendorTableTheBuildGeneratesFromIeeeData) {
  auto real = nd::VendorTable::load(nd::vendor_table_path());
  if (real.size() == 0) GTEST_SKIP() << "no generated table at " << nd::vendor_table_path();
  EXPECT_EQ(real.lookup("00:00:00:01:02:03"), "XEROX CORPORATION");
}

TEST(NetDiscover, PageTitles) {
  EXPECT_EQ(nd::page_title("<html><HEAD><TITLE>\n  Router\n  Setup </TITLE></head>"), "Router\n  Setup");
  EXPECT_EQ(nd::page_title("<title>" + std::string(150, 'x') + "</title>")->size(), 100u);
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(nd::page_title("<title>" + wide + "</title>")->size(), 200u);  // 100 characters, 2 bytes each
  EXPECT_FALSE(nd::page_title("<title>   </title>"));
  EXPECT_FALSE(nd::page_title("<h1>no title</h1>"));
  EXPECT_FALSE(nd::page_title("<title>unterminated"));
}

TEST(NetDiscover, VendorCacheSearchesOncePerOui) {
  std::vector<std::string> searches;
  nd::VendorCache cache([&](const std::string& mac) {
    searches.push_back(mac);
    if (mac.starts_with("b8:27:eb")) return std::string("Board Maker");
    if (mac.starts_with("00:11")) throw std::runtime_error("table unreadable");
    return std::string();
  });
  EXPECT_EQ(cache.vendor("b8:27:eb:00:00:01"), "Board Maker");
  EXPECT_EQ(cache.vendor("B8-27-EB-00-00-02"), "Board Maker");  // same OUI, other spelling: cached
  EXPECT_EQ(cache.vendor("b8:27:ec:00:00:01"), "");             // shares only two octets: searched
  EXPECT_EQ(cache.vendor("b8:27:ec:00:00:09"), "");             // a miss is cached too
  EXPECT_EQ(cache.vendor("00:11:22:33:44:55"), "");             // a failing search gives ""
  EXPECT_EQ(cache.vendor("00:11:22:00:00:00"), "");
  EXPECT_EQ(searches, (std::vector<std::string>{"b8:27:eb:00:00:01", "b8:27:ec:00:00:01", "00:11:22:33:44:55"}));
}

TEST(NetDiscover, NameToolOutputs) {
  const std::pair<const char*, const char*> dig[] = {
      {"printer.lan.\n", "printer.lan"},
      {"a.example.\nb.example.\n", "a.example"},  // several PTR records: the first
      {"", ""},
      {";; connection timed out; no servers could be reached\n", ""},
      {"  host  \n", "host"},
  };
  for (auto [out, name] : dig) EXPECT_EQ(nd::parse_dig_output(out), name) << out;
  EXPECT_EQ(nd::parse_nslookup_output("Server:\t\t10.0.0.1\nAddress:\t10.0.0.1#53\n\nName:\tnas.home.\nAddress: 10.0.0.5\n"),
            "nas.home");
  EXPECT_EQ(nd::parse_nslookup_output("** server can't find 5.0.0.10.in-addr.arpa: NXDOMAIN\n"), "");
}

TEST(NetDiscover, WhoMayScan) {
  auto facts = [](std::string os, bool root, std::function<bool()> admin = nullptr) {
    return nd::PlatformFacts{std::move(os), root, std::move(admin)};
  };
  EXPECT_TRUE(nd::check_platform_support(facts("Linux", true)));
  EXPECT_FALSE(nd::check_platform_support(facts("Linux", false)));
  EXPECT_TRUE(nd::check_platform_support(facts("Darwin", true)));
  EXPECT_FALSE(nd::check_platform_support(facts("FreeBSD", true)));
  EXPECT_TRUE(nd::check_platform_support(facts("Windows", false, [] { return true; })));
  EXPECT_FALSE(nd::check_platform_support(facts("Windows", true, [] { return false; })));
  EXPECT_FALSE(nd::check_platform_support(facts("Windows", true, []() -> bool { throw std::runtime_error("no shell32"); })));
}

namespace {

using tamber::netprobe::Connect;

// A Windows host's view of a /28: .2 open on 443, .3 refusing everything (still alive), .5
// silent on every port, .9 open but already seen on an earlier network.
nd::windows::Facilities fake_windows(std::vector<std::pair<std::uint32_t, int>>* tried = nullptr) {
  static std::mutex mutex;
  nd::windows::Facilities os;
  os.arp_table = [] {
    return nd::windows::parse_arp_table(
        "\nInterface: 10.1.0.1 --- 0x4\n  Internet Address      Physical Address      Type\n"
        "  10.1.0.2              b8-27-eb-aa-bb-cc     dynamic\n  10.1.0.15             ff-ff-ff-ff-ff-ff     static\n");
  };
  os.connect = [tried](std::uint32_t ip, int port, std::chrono::milliseconds) {
    if (tried) {
      std::lock_guard lock(mutex);
      tried->push_back({ip, port});
    }
    const auto host = ip & 0xff;
    if (host == 2 && port == 443) return Connect::open;
    if (host == 3) return Connect::refused;
    if (host == 9) return Connect::open;
    return Connect::failed;
  };
  os.resolve = [](std::uint32_t ip) { return (ip & 0xff) == 3 ? std::string("desk-3") : std::string(); };
  os.vendor = [](const std::string& mac) { return mac.starts_with("B8:27:EB") ? std::string("Board Maker") : std::string(); };
  return os;
}

}  // namespace

TEST(NetDiscover, WindowsArpTable) {
  const auto table = nd::windows::parse_arp_table(
      "Interface: 192.168.1.10 --- 0xb\n  Internet Address      Physical Address      Type\n"
      "  192.168.1.1           00-11-22-33-44-55     dynamic\n  192.168.1.255         ff-ff-ff-ff-ff-ff     static\n"
      "  224.0.0.22            01-00-5e-00-00-16     static\n");
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"192.168.1.1", "00:11:22:33:44:55"}, {"224.0.0.22", "01:00:5E:00:00:16"}}));
}

TEST(NetDiscover, WindowsFallbackSweep) {
  const auto net = nd::Network::from(0x0A010001u, 0xFFFFFFF0u);  // 10.1.0.0/28
  nd::Seen seen = {0x0A010009u};
  std::vector<std::pair<std::uint32_t, int>> tried;
  nd::Cancel cancel{false};
  auto devices = nd::windows::fast_ping_sweep(net, cancel, 0, seen, fake_windows(&tried));
  ASSERT_EQ(devices.size(), 2u);
  std::sort(devices.begin(), devices.end(), [](auto& a, auto& b) { return a.ip < b.ip; });  // finish order varies
  EXPECT_EQ(nd::to_json(devices[0]), (tamber::json{{"ip", "10.1.0.2"}, {"mac", "B8:27:EB:AA:BB:CC"}, {"hostname", "Unknown"},
                                                  {"vendor", "Board Maker"}, {"open_ports", tamber::json::array()},
                                                  {"http_title", ""}}));
  EXPECT_EQ(nd::to_json(devices[1]), (tamber::json{{"ip", "10.1.0.3"}, {"mac", "Unknown"}, {"hostname", "desk-3"},
                                                  {"vendor", "Unknown"}, {"open_ports", tamber::json::array()},
                                                  {"http_title", ""}}));
  EXPECT_TRUE(seen.contains(0x0A010002u) && seen.contains(0x0A010003u));
  // The seen address was never probed; the address refusing port 80 stopped there; a silent
  // one tried all eleven ports.
  auto count = [&](std::uint32_t ip) { return std::count_if(tried.begin(), tried.end(), [&](auto& t) { return t.first == ip; }); };
  EXPECT_EQ(count(0x0A010009u), 0);
  EXPECT_EQ(count(0x0A010003u), 1);
  EXPECT_EQ(count(0x0A010005u), 11);

  // max_hosts 1: only the first 3 addresses are candidates and one record is made.
  nd::Seen fresh;
  tried.clear();
  auto one = nd::windows::fast_ping_sweep(net, cancel, 1, fresh, fake_windows(&tried));
  ASSERT_EQ(one.size(), 1u);
  for (auto& t : tried) EXPECT_LE(t.first & 0xff, 3u);

  nd::Cancel cancelled{true};
  EXPECT_TRUE(nd::windows::fast_ping_sweep(net, cancelled, 0, fresh, fake_windows()).empty());
}

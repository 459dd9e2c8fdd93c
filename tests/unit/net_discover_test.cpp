#include "communication/handlers/net_discover.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nd = tamber::communication::handlers::net_discover;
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
  // The table the build generates from ieee-data.
  auto real = nd::VendorTable::load(nd::vendor_table_path());
  if (real.size() > 0) EXPECT_EQ(real.lookup("00:00:00:01:02:03"), "XEROX CORPORATION");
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

#include "communication/handlers/net_discover.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace tamber::communication::handlers::net_discover {

namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.net_discover"); }

int prefix_of(std::uint32_t netmask) {
  int bits = 0;
  while (bits < 32 && (netmask & (0x80000000u >> bits))) ++bits;
  return bits;
}

}  // namespace

Network Network::from(std::uint32_t address, std::uint32_t netmask) {
  Network n;
  n.prefix = prefix_of(netmask);
  n.address = address & n.netmask();
  return n;
}

std::uint32_t Network::netmask() const { return prefix == 0 ? 0 : ~0u << (32 - prefix); }

std::string Network::text() const { return ipv4_text(address) + "/" + std::to_string(prefix); }

bool Network::overlaps(const Network& other) const {
  const int shorter = std::min(prefix, other.prefix);
  const std::uint32_t mask = shorter == 0 ? 0 : ~0u << (32 - shorter);
  return (address & mask) == (other.address & mask);
}

std::vector<std::uint32_t> Network::hosts() const {
  std::vector<std::uint32_t> out;
  if (prefix >= 32) return {address};
  const std::uint64_t size = 1ull << (32 - prefix);
  if (prefix == 31) return {address, address + 1};
  out.reserve(static_cast<std::size_t>(size - 2));
  for (std::uint64_t i = 1; i + 1 < size; ++i) out.push_back(address + static_cast<std::uint32_t>(i));
  return out;
}

std::string ipv4_text(std::uint32_t address) {
  in_addr a{htonl(address)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool is_virtual_interface(const std::string& name, bool windows) {
  const std::string n = text::lower(name);
  if (n == "lo" || n == "docker0" || n == "loopback") return true;
  for (const char* prefix : {"br-", "docker", "veth", "vmnet", "virbr", "tun", "tap"})
    if (n.starts_with(prefix)) return true;
  if (!windows) return false;
  static const char* const keywords[] = {
      "loopback", "isatap", "teredo", "6to4", "bluetooth", "vmware", "virtualbox", "vbox", "hyper-v", "hyperv",
      "microsoft wi-fi direct", "microsoft hosted network", "wan miniport", "ras async adapter", "pptp", "l2tp", "sstp",
      "ikev2", "vpn", "tunnel", "npcap", "winpcap", "virtual ethernet", "virtual wifi", "virtual switch", "nordlynx",
      "openvpn", "wireguard", "expressvpn", "cyberghost", "surfshark", "protonvpn", "mullvad", "privatevpn", "windscribe",
      "hotspot shield", "local area connection", "microsoft teredo", "automatic tunneling", "6in4", "direct access"};
  for (const char* k : keywords)
    if (n.find(k) != std::string::npos) return true;
  return name.find('{') != std::string::npos && name.find('}') != std::string::npos && name.size() > 30;
}

bool is_virtual_network(const Network& network) { return network.overlaps(Network{0xA9FE0000u, 16}); }

std::vector<Network> local_networks() {
  std::vector<Network> networks;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return networks;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const std::string iface = a->ifa_name;
    if (is_virtual_interface(iface)) {
      logger().debug("[networks] Skipping virtual interface: {}", iface);
      continue;
    }
    const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((address >> 24) == 127 || !a->ifa_netmask) continue;
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    const Network net = Network::from(address, mask);
    if (is_virtual_network(net)) {
      logger().debug("[networks] Skipping virtual network: {} on {} (virtual IP range)", net.text(), iface);
      continue;
    }
    if (std::find(networks.begin(), networks.end(), net) != networks.end()) {
      logger().debug("[networks] Skipping duplicate network: {} on {} (already seen)", net.text(), iface);
      continue;
    }
    logger().debug("[networks] Found new network: {} on {}", net.text(), iface);
    networks.push_back(net);
  }
  ::freeifaddrs(list);
  logger().debug("[networks] Total unique networks to scan: {}", networks.size());
  return networks;
}

VendorTable VendorTable::load(const std::string& path) {
  VendorTable table;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# updated ")) {
      table.updated_ = text::trim(line.substr(10));
      continue;
    }
    const auto tab = line.find('\t');
    if (tab != 6) continue;
    table.vendors_[line.substr(0, 6)] = line.substr(7);
  }
  return table;
}

std::string VendorTable::lookup(const std::string& mac) const {
  std::string oui;
  for (char c : mac) {
    if (std::isxdigit(static_cast<unsigned char>(c))) oui += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (c != ':' && c != '-' && c != '.') return "";
    if (oui.size() == 6) break;
  }
  if (oui.size() != 6) return "";
  auto it = vendors_.find(oui);
  return it == vendors_.end() ? "" : it->second;
}

std::string vendor_table_path() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::string relative = "cache/mac-vendors.txt";
  std::vector<fs::path> candidates;
  if (!ec) {
    // Installed: <prefix>/bin/tamberline-agent with <prefix>/share/tamberline-agent/cache/.
    candidates.push_back(exe.parent_path().parent_path() / "share/tamberline-agent" / relative);
  }
  candidates.push_back(relative);
  candidates.push_back(fs::current_path(ec) / relative);
  // A development build: the table is generated into the build tree, one level above the
  // program's own directory.
  if (!ec) candidates.push_back(exe.parent_path().parent_path() / relative);
  for (const auto& c : candidates)
    if (fs::exists(c, ec)) {
      logger().debug("Found mac-vendors.txt at: {}", c.string());
      return c.string();
    }
  logger().warn("mac-vendors.txt not found in any expected location, using bundled path");
  return relative;
}

std::optional<std::string> page_title(const std::string& html) {
  const std::string lowered = text::lower(html);
  const auto open = lowered.find("<title>");
  if (open == std::string::npos) return std::nullopt;
  const auto start = open + 7;
  const auto close = lowered.find("</title>", start);
  if (close == std::string::npos) return std::nullopt;
  std::string title = text::trim(utf8::sanitize(html.substr(start, close - start)));
  // At most 100 characters, counted as characters, never cutting one in half.
  std::size_t chars = 0, i = 0;
  for (; i < title.size(); ++i)
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 && ++chars > 100) break;
  title.resize(i);
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace tamber::communication::handlers::net_discover

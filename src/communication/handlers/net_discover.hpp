#pragma once
// Network discovery: the pieces a scan of the host's local IPv4 networks is made of (network
// selection, the vendor table, page titles). The net_discover message handler builds on them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamber::communication::handlers::net_discover {

// The TCP ports probed on every device that answered ARP, in report order.
inline constexpr int COMMON_PORTS[] = {21,   22,   23,   25,   53,   80,   81,   110,  123,  139,  161,  389,
                                       443,  554,  631,  8000, 8008, 8080, 8443, 9000, 9100, 5353, 7001, 8009,
                                       8883, 3389, 5900, 5985, 2049, 3260, 5000, 5001, 3000, 5601, 8081};

// An IPv4 network: its address (host bits clear) and prefix length.
struct Network {
  std::uint32_t address = 0;  // host byte order
  int prefix = 32;

  static Network from(std::uint32_t address, std::uint32_t netmask);
  std::uint32_t netmask() const;
  std::string text() const;  // "192.168.1.0/24"
  bool overlaps(const Network& other) const;
  bool operator==(const Network& other) const = default;
  // Host addresses in ascending order: without the network and broadcast addresses, except
  // that a /31 has two hosts and a /32 one.
  std::vector<std::uint32_t> hosts() const;
};

std::string ipv4_text(std::uint32_t address);

// Interfaces and networks a scan leaves alone: loopback, containers, bridges, tunnels
// (and, with windows, the adapters Windows names that way), and link-local networks.
bool is_virtual_interface(const std::string& name, bool windows = false);
bool is_virtual_network(const Network& network);

// The networks to scan, in the order the interfaces are listed, each once.
std::vector<Network> local_networks();

// OUI (six upper-case hexadecimal digits) to organisation, from cache/mac-vendors.txt.
class VendorTable {
 public:
  // An unreadable file gives an empty table.
  static VendorTable load(const std::string& path);
  // The organisation owning the MAC address's OUI; "" when unknown or not a MAC address.
  std::string lookup(const std::string& mac) const;
  const std::string& updated() const { return updated_; }  // "" when the file does not say
  std::size_t size() const { return vendors_.size(); }

 private:
  std::map<std::string, std::string> vendors_;
  std::string updated_;
};

// Where the vendor table is: the installed data directory next to the program, then
// "cache/mac-vendors.txt" under the working directory, then the build tree.
std::string vendor_table_path();

// The page's title: between the first <title> and the next </title> (any case, across
// lines), trimmed, at most 100 characters; nothing when there is none or it is empty.
std::optional<std::string> page_title(const std::string& html);

}  // namespace tamber::communication::handlers::net_discover

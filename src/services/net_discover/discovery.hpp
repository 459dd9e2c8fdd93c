#pragma once
// Network discovery: finds the devices on the host's local IPv4 networks (ARP sweep, echo
// follow-up, names, vendors, open ports, page titles). The net_discover handler runs it.
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "support/wire_json.hpp"
#include "platforms/netprobe.hpp"

namespace tamber::services::net_discover {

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

// A network to scan and where the host meets it.
struct LocalNetwork {
  Network network;
  std::string interface;
  std::uint32_t address = 0;  // the host's own address there
};

// The networks to scan, in the order the interfaces are listed, each once.
std::vector<LocalNetwork> local_networks();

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

// The title of the device's web page over HTTP (same-host redirects followed), else over
// HTTPS when 443 is open: the title, "HTTPS (no title)", "HTTPS (SSL error)" or nothing.
std::optional<std::string> grab_http_title(std::uint32_t ip, const std::vector<int>& open_ports);

// One device found.
struct Device {
  std::string ip, mac, hostname, vendor;
  std::vector<int> open_ports;
  std::optional<std::string> http_title;  // null on the wire when absent
};
json to_json(const Device& device);

using Seen = std::set<std::uint32_t>;
using netprobe::Cancel;

// OUI to vendor, asking the table once per OUI (misses included). Thread-safe: the devices of
// a network are described concurrently.
class VendorCache {
 public:
  explicit VendorCache(std::function<std::string(const std::string& mac)> search) : search_(std::move(search)) {}
  std::string vendor(const std::string& mac);

 private:
  std::function<std::string(const std::string&)> search_;
  std::mutex mutex_;
  std::map<std::string, std::string> cache_;
};

// Outputs of the name tools: "" when they hold no name.
std::string parse_dig_output(const std::string& out);
std::string parse_nslookup_output(const std::string& out);

// Who may scan: Linux and macOS as root, Windows as an administrator.
struct PlatformFacts {
  std::string os;  // "Linux", "Darwin", "Windows", ...
  bool root = false;
  std::function<bool()> is_admin;  // Windows; may throw
};
bool check_platform_support(const PlatformFacts& facts);

// The Windows fallback for a network without layer-2 access, over whatever the platform
// layer supplies (the system ARP table, TCP connects, name lookups, the vendor table).
namespace windows {

inline constexpr int TEST_PORTS[] = {80, 443, 22, 23, 21, 25, 53, 139, 445, 993, 995};

// "arp -a" output: address -> MAC ("AA:BB:CC:DD:EE:FF"), broadcast entries left out.
std::map<std::string, std::string> parse_arp_table(const std::string& output);

struct Facilities {
  std::function<std::map<std::string, std::string>()> arp_table;
  std::function<netprobe::Connect(std::uint32_t ip, int port, std::chrono::milliseconds timeout)> connect;
  std::function<std::string(std::uint32_t ip)> resolve;        // the fast name lookup, "" when none
  std::function<std::string(const std::string& mac)> vendor;  // may throw
};

// Live addresses in the order found: an address is alive at the first test port that
// connects or refuses.
std::vector<std::uint32_t> concurrent_tcp_probe(const Network& network, std::chrono::milliseconds timeout,
                                                const Cancel& cancel, int max_hosts, const Seen& seen,
                                                const Facilities& os);
std::vector<Device> fast_ping_sweep(const Network& network, const Cancel& cancel, int max_hosts, Seen& seen,
                                    const Facilities& os);

}  // namespace windows

// What the scans of a process share, made once where the process is assembled: the pool of
// port checks and name lookups, the limit on devices whose ports are checked at once (each
// opens a socket per port: this keeps the descriptors in use well below the usual limit of
// 1,024), and the vendors of MAC addresses (the table file read when first asked, each OUI
// looked up once). Thread-safe. A running scan holds it (a shared pointer), so the pool is
// joined only once no scan uses it.
class ScanResources {
 public:
  explicit ScanResources(std::string vendor_table_file = vendor_table_path());
  ~ScanResources();
  ScanResources(const ScanResources&) = delete;
  ScanResources& operator=(const ScanResources&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  std::counting_semaphore<8>& port_checks() { return port_checks_; }
  std::string vendor(const std::string& mac) { return vendors_.vendor(mac); }

 private:
  const VendorTable& table();

  boost::asio::thread_pool pool_{20};
  std::counting_semaphore<8> port_checks_{8};
  std::string file_;
  std::once_flag loaded_;
  VendorTable table_;
  VendorCache vendors_;
};

// One network: ARP sweep, descriptions of the devices that answered, echo follow-up of the
// rest (or the fallback without layer-2 access).
std::vector<Device> arp_scan(const LocalNetwork& target, std::chrono::milliseconds timeout, const Cancel& cancel,
                             int max_hosts, Seen& seen, ScanResources& resources);

}  // namespace tamber::services::net_discover

#include "services/net_discover/discovery.hpp"


#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <semaphore>

#include "support/async.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "platforms/host.hpp"
#include "platforms/process.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"
#include "support/wire_json.hpp"

namespace tamber::services::net_discover {

namespace {

// Discovery is what the net_discover handler does: its lines go on the handler's channel.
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

std::string ipv4_text(std::uint32_t address) { return boost::asio::ip::address_v4(address).to_string(); }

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

std::vector<LocalNetwork> local_networks() {
  std::vector<LocalNetwork> networks;
  std::vector<platforms::InterfaceAddress> addresses;
  try {
    addresses = platforms::interface_addresses();
  } catch (const std::exception&) {
    return networks;
  }
  for (const auto& a : addresses) {
    if (a.family != platforms::InterfaceAddress::Family::ipv4) continue;
    const std::string& iface = a.interface;
    if (is_virtual_interface(iface)) {
      logger().debug("[networks] Skipping virtual interface: {}", iface);
      continue;
    }
    const std::uint32_t address = a.ipv4;
    if ((address >> 24) == 127 || !a.netmask) continue;
    const std::uint32_t mask = a.ipv4_netmask;
    const Network net = Network::from(address, mask);
    if (is_virtual_network(net)) {
      logger().debug("[networks] Skipping virtual network: {} on {} (virtual IP range)", net.text(), iface);
      continue;
    }
    if (std::any_of(networks.begin(), networks.end(), [&](const LocalNetwork& n) { return n.network == net; })) {
      logger().debug("[networks] Skipping duplicate network: {} on {} (already seen)", net.text(), iface);
      continue;
    }
    logger().debug("[networks] Found new network: {} on {}", net.text(), iface);
    networks.push_back({net, iface, address});
  }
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


namespace {

using namespace std::chrono_literals;

constexpr std::size_t NAME_LIMIT = 255;  // the longest a DNS name can be, with room to spare

template <typename F>
auto submit(ScanResources& resources, F fn) -> std::future<std::invoke_result_t<F>> {
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(fn));
  auto future = task->get_future();
  asio::post(resources.pool(), [task] { (*task)(); });
  return future;
}

std::string capped_name(std::string name) {
  name = text::trim(utf8::sanitize(name));
  if (name.size() > NAME_LIMIT) name.resize(NAME_LIMIT);
  return utf8::sanitize(name);
}

std::string strip_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}


std::string ports_text(const std::vector<int>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + std::to_string(ports[i]);
  return out + "]";
}

// The system's address-to-name lookup (hosts file, DNS, whatever the resolver consults).
std::string system_lookup(std::uint32_t ip) {
  const std::string name = platforms::reverse_lookup(ip);
  return name.empty() ? "" : capped_name(name);
}

std::string resolve_netbios_name(std::uint32_t ip) { return system_lookup(ip); }

std::string reverse_dns(std::uint32_t ip) {
  const std::string address = ipv4_text(ip);
  try {
    subprocess::Options options;
    options.timeout = 3s;
    if (subprocess::which("dig")) {
      auto r = subprocess::run({"dig", "+short", "-x", address}, options);
      return r.exit_code == 0 ? capped_name(parse_dig_output(r.out)) : "";
    }
    if (subprocess::which("nslookup")) {
      auto r = subprocess::run({"nslookup", address}, options);
      return r.exit_code == 0 ? capped_name(parse_nslookup_output(r.out)) : "";
    }
  } catch (const std::exception&) {
  }
  return "";
}

std::string resolve_hostname(std::uint32_t ip) {
  const std::string address = ipv4_text(ip);
  if (std::string name = system_lookup(ip); !name.empty()) {
    logger().debug("[dns] {} resolved to {}", address, name);
    return name;
  }
  // On this system the NetBIOS step is the same resolver lookup that just found nothing, so
  // asking it again could only give the same answer.
  if (std::string name = reverse_dns(ip); !name.empty()) {
    logger().debug("[reverse_dns] {} resolved to {}", address, name);
    return name;
  }
  return "";
}

std::string device_hostname(std::uint32_t ip) {
  std::string name = resolve_hostname(ip);
  return name.empty() ? resolve_netbios_name(ip) : name;
}

std::vector<int> check_open_ports(ScanResources& resources, std::uint32_t ip, const std::vector<int>& ports, const Cancel& cancel) {
  if (cancel.load()) return {};
  resources.port_checks().acquire();
  std::vector<netprobe::Connect> results;
  try {
    results = netprobe::connect_all(ip, ports, 200ms);
  } catch (...) {
    resources.port_checks().release();
    throw;
  }
  resources.port_checks().release();
  std::vector<int> open;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (results[i] == netprobe::Connect::open) open.push_back(ports[i]);
  return open;
}

struct EnoughBody {};

// GET within 0.8 s, following redirects that stay on the device; the final page's body, or
// its first 256 KiB.
std::string fetch_page(const std::string& scheme, std::uint32_t ip) {
  const std::string host = ipv4_text(ip);
  const auto deadline = std::chrono::steady_clock::now() + 800ms;
  std::string url = scheme + "://" + host;
  for (int hop = 0; hop <= 5; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) throw http::Timeout("time limit reached");
    std::string body;
    http::Request request;
    request.url = url;
    request.timeout = left;
    request.verify_tls = true;
    request.on_body = [&body](std::string_view piece) {
      body.append(piece);
      if (body.size() >= 256 * 1024) throw EnoughBody{};
    };
    http::Response response;
    try {
      response = http::request(request);
    } catch (const EnoughBody&) {
      return body;
    }
    const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                          response.status == 307 || response.status == 308;
    const std::string location = response.header("Location");
    if (!redirect || location.empty()) return body;
    const auto next = Url::parse(Url::parse(url)->resolve(location));
    if (!next || (next->scheme != "http" && next->scheme != "https") || text::lower(next->host) != host)
      throw http::Error("redirect away from the device refused");
    url = next->scheme + "://" + next->host_header() + next->target;
  }
  throw http::Error("too many redirects");
}

}  // namespace

ScanResources::ScanResources(std::string table_file)
    : file_(std::move(table_file)), vendors_([this](const std::string& mac) { return table().lookup(mac); }) {
  logger().debug("MAC vendor table path: {}", file_);
}

// Ends with the last scan that held it; what is still queued (lookups whose answers nobody
// waits for any more) is dropped, what runs is waited for.
ScanResources::~ScanResources() {
  pool_.stop();
  pool_.join();
}

const VendorTable& ScanResources::table() {
  std::call_once(loaded_, [this] {
    table_ = VendorTable::load(file_);
    logger().debug("MAC vendor table: {} ({} entries)", file_, table_.size());
    if (table_.updated().empty()) logger().warn("Could not read the update time of the MAC vendor table {}", file_);
    else logger().debug("MAC vendor table last updated: {}", table_.updated());
  });
  return table_;
}

json to_json(const Device& d) {
  json j = json::object();
  j["ip"] = d.ip;
  j["mac"] = d.mac;
  j["hostname"] = d.hostname;
  j["vendor"] = d.vendor;
  j["open_ports"] = d.open_ports;
  j["http_title"] = d.http_title ? json(*d.http_title) : json(nullptr);
  return j;
}

std::string VendorCache::vendor(const std::string& mac) {
  std::string oui;
  for (char c : mac) {
    if (std::isxdigit(static_cast<unsigned char>(c))) oui += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (oui.size() == 6) break;
  }
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find(oui); it != cache_.end()) return it->second;
  std::string found;
  try {
    if (oui.size() == 6) found = search_(mac);
  } catch (const std::exception&) {
    found.clear();
  }
  cache_[oui] = found;
  return found;
}

std::string parse_dig_output(const std::string& out) {
  // Several PTR records give several lines: the first is the name. Lines of dig's own
  // comments (";; connection timed out") are never names.
  for (const std::string& line : text::lines_of(out)) {
    const std::string name = text::trim(line);
    if (!name.empty() && name[0] != ';') return strip_dot(name);
  }
  return "";
}

std::string parse_nslookup_output(const std::string& out) {
  for (const std::string& line : text::lines_of(out)) {
    const auto at = line.rfind("Name:");
    if (at != std::string::npos) return strip_dot(text::trim(line.substr(at + 5)));
  }
  return "";
}

std::optional<std::string> grab_http_title(std::uint32_t ip, const std::vector<int>& open_ports) {
  try {
    if (auto title = page_title(fetch_page("http", ip))) return title;
  } catch (const std::exception&) {
  }
  if (std::find(open_ports.begin(), open_ports.end(), 443) == open_ports.end()) return std::nullopt;
  try {
    auto title = page_title(fetch_page("https", ip));
    return title ? *title : "HTTPS (no title)";
  } catch (const http::TlsError&) {
    return "HTTPS (SSL error)";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool check_platform_support(const PlatformFacts& facts) {
  if (facts.os == "Windows") {
    try {
      if (facts.is_admin && facts.is_admin()) return true;
      logger().warn("[platform] Windows admin rights are required");
    } catch (const std::exception& e) {
      logger().error("[platform] Windows admin check failed: {}", e.what());
    }
    return false;
  }
  if (facts.os != "Linux" && facts.os != "Darwin") {
    logger().warn("[platform] Unsupported OS");
    return false;
  }
  if (!facts.root) logger().warn("[platform] Root privileges are required");
  return facts.root;
}

namespace windows {

std::map<std::string, std::string> parse_arp_table(const std::string& output) {
  std::map<std::string, std::string> table;
  for (const std::string& line : text::lines_of(output)) {
    const auto fields = text::split_blanks(line);
    if (fields.size() < 2 || fields[0].find('.') == std::string::npos) continue;
    std::string mac = fields[1];
    std::replace(mac.begin(), mac.end(), '-', ':');
    mac = text::upper(mac);
    if (mac != "FF:FF:FF:FF:FF:FF") table[fields[0]] = mac;
  }
  return table;
}

std::vector<std::uint32_t> concurrent_tcp_probe(const Network& network, std::chrono::milliseconds timeout,
                                                const Cancel& cancel, int max_hosts, const Seen& seen,
                                                const Facilities& os) {
  std::vector<std::uint32_t> candidates = network.hosts();
  if (max_hosts > 0 && candidates.size() > 3u * static_cast<std::size_t>(max_hosts))
    candidates.resize(3u * static_cast<std::size_t>(max_hosts));
  if (candidates.empty()) return {};

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> finished_alive;  // in the order the probes finished
    std::size_t finished = 0;
    std::atomic<bool> stop{false};
  };
  auto shared = std::make_shared<Shared>();
  asio::thread_pool pool(std::min<std::size_t>(50, candidates.size()));
  for (std::uint32_t ip : candidates) {
    asio::post(pool, [ip, shared, &cancel, &seen, &os, timeout] {
      bool alive = false;
      if (!shared->stop.load() && !cancel.load() && !seen.contains(ip)) {
        for (int port : TEST_PORTS) {
          const auto result = os.connect(ip, port, timeout);
          if (result == netprobe::Connect::open || result == netprobe::Connect::refused) {
            alive = true;
            break;
          }
        }
      }
      std::lock_guard lock(shared->mutex);
      ++shared->finished;
      if (alive) shared->finished_alive.push_back(ip);
      shared->changed.notify_all();
    });
  }
  const auto limit = std::chrono::duration<double>(std::max(10.0, 0.05 * static_cast<double>(candidates.size())));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  std::vector<std::uint32_t> live;
  {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      while (live.size() < shared->finished_alive.size() && !(max_hosts > 0 && live.size() >= static_cast<std::size_t>(max_hosts)))
        live.push_back(shared->finished_alive[live.size()]);
      if (cancel.load() || (max_hosts > 0 && live.size() >= static_cast<std::size_t>(max_hosts)) ||
          shared->finished == candidates.size())
        break;
      if (shared->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        logger().debug("[ping] TCP probe completed with some timeouts, found {} hosts so far", live.size());
        break;
      }
    }
  }
  shared->stop = true;
  pool.join();
  return live;
}

std::vector<Device> fast_ping_sweep(const Network& network, const Cancel& cancel, int max_hosts, Seen& seen,
                                    const Facilities& os) {
  logger().info("[ping] Starting fast Windows ping sweep for {}", network.text());
  std::map<std::string, std::string> arp;
  try {
    arp = os.arp_table();
  } catch (const std::exception& e) {
    logger().debug("[ping] Could not read ARP table: {}", e.what());
  }
  const auto live = concurrent_tcp_probe(network, 50ms, cancel, max_hosts, seen, os);
  std::vector<Device> devices;
  for (std::uint32_t ip : live) {
    if (cancel.load() || (max_hosts > 0 && devices.size() >= static_cast<std::size_t>(max_hosts))) break;
    Device d;
    d.ip = ipv4_text(ip);
    auto it = arp.find(d.ip);
    d.mac = it == arp.end() ? "Unknown" : it->second;
    d.vendor = "Unknown";
    if (it != arp.end()) {
      try {
        if (std::string v = os.vendor(d.mac); !v.empty()) d.vendor = v;
      } catch (const std::exception&) {
      }
    }
    std::string name;
    try {
      name = os.resolve(ip);
    } catch (const std::exception&) {
    }
    d.hostname = name.empty() ? "Unknown" : name;
    d.http_title = "";
    seen.insert(ip);
    logger().info("[ping] Found host: {} ({}) [{}]", d.ip, d.hostname, d.mac);
    devices.push_back(std::move(d));
  }
  logger().info("[ping] Fast Windows ping sweep completed for {}, found {} hosts", network.text(), devices.size());
  return devices;
}

}  // namespace windows

namespace {

// Which of the addresses answer one echo request, in the order given. The agent sends the
// requests itself, all at once; only where no ICMP socket may be opened does it run `ping`.
std::vector<std::uint32_t> ping_sweep(ScanResources& resources, const std::vector<std::uint32_t>& addresses,
                                      const Cancel& cancel, std::size_t enough = 0) {
  if (addresses.empty() || cancel.load()) return {};
  try {
    return netprobe::echo_sweep(addresses, 1s, cancel, enough);
  } catch (const netprobe::EchoUnavailable& e) {
    logger().debug("[ping] {}; using the ping program", e.what());
  }
  std::vector<std::future<bool>> answers;
  for (std::uint32_t ip : addresses)
    answers.push_back(submit(resources, [ip, &cancel] {
      if (cancel.load()) return false;
      subprocess::Options options;
      options.capture = false;
      options.timeout = 3s;
      try {
        return subprocess::run({"ping", "-c", "1", "-W", "1", ipv4_text(ip)}, options).exit_code == 0;
      } catch (const subprocess::ProgramNotFound&) {
        static std::once_flag warned;
        std::call_once(warned, [] { logger().warn("[ping] No ICMP socket and no ping program: silent addresses stay unchecked"); });
      } catch (const std::exception&) {
      }
      return false;
    }));
  std::vector<std::uint32_t> alive;
  for (std::size_t i = 0; i < addresses.size(); ++i)
    if (answers[i].get()) alive.push_back(addresses[i]);
  return alive;
}

// Names of many addresses at once (a slow resolver costs its time-out once, not per address).
std::vector<std::future<std::string>> lookup_names(ScanResources& resources, const std::vector<std::uint32_t>& addresses) {
  std::vector<std::future<std::string>> names;
  for (std::uint32_t ip : addresses) names.push_back(submit(resources, [ip] { return device_hostname(ip); }));
  return names;
}

std::vector<Device> unix_ping_sweep(ScanResources& resources, const Network& network, const Cancel& cancel, int max_hosts,
                                    Seen& seen) {
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t ip : network.hosts())
    if (!seen.contains(ip)) candidates.push_back(ip);
  const auto alive = ping_sweep(resources, candidates, cancel, max_hosts > 0 ? static_cast<std::size_t>(max_hosts) : 0);
  std::vector<std::uint32_t> taken = alive;
  if (max_hosts > 0 && taken.size() > static_cast<std::size_t>(max_hosts)) taken.resize(static_cast<std::size_t>(max_hosts));
  auto names = lookup_names(resources, taken);
  std::vector<Device> devices;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (cancel.load()) {
      logger().debug("[ping] Scan cancelled during ping sweep for {}", network.text());
      break;
    }
    Device d;
    d.ip = ipv4_text(taken[i]);
    d.mac = "N/A (ping mode)";
    d.vendor = "Unknown";
    d.hostname = names[i].get();
    if (d.hostname.empty()) d.hostname = "Unknown";
    d.http_title = "";
    seen.insert(taken[i]);
    logger().info("[ping] Found host: {} ({})", d.ip, d.hostname);
    devices.push_back(std::move(d));
  }
  logger().info("[ping] Unix ping sweep completed for {}, found {} hosts", network.text(), devices.size());
  return devices;
}

std::vector<Device> ping_sweep_fallback(ScanResources& resources, const Network& network, const Cancel& cancel, int max_hosts,
                                        Seen& seen) {
  logger().info("[ping] Starting ping sweep for {} (fallback mode)", network.text());
  return unix_ping_sweep(resources, network, cancel, max_hosts, seen);
}

std::string title_text(const std::optional<std::string>& title) { return title ? *title : "None"; }

}  // namespace

std::vector<Device> arp_scan(const LocalNetwork& target, std::chrono::milliseconds timeout, const Cancel& cancel,
                             int max_hosts, Seen& seen, ScanResources& resources) {
  const Network& network = target.network;
  const std::string name = network.text();
  if (cancel.load()) {
    logger().debug("[arp] Scan cancelled before starting for {}", name);
    return {};
  }
  const std::vector<std::uint32_t> hosts = network.hosts();
  std::vector<netprobe::ArpReply> replies;
  try {
    netprobe::ArpSweep sweep{target.interface, target.address, network.address, network.netmask(), hosts, timeout};
    replies = netprobe::arp_sweep(sweep, cancel);
  } catch (const netprobe::AccessDenied&) {
    throw std::runtime_error("Permission denied: run as administrator/root to perform ARP scan.");
  } catch (const netprobe::NoLayer2Access& e) {
    logger().debug("[arp] {}", e.what());
    logger().warn("[arp] WinPcap not available, falling back to ping sweep for {}", name);
    return ping_sweep_fallback(resources, network, cancel, max_hosts, seen);
  }
  if (cancel.load()) {
    logger().debug("[arp] Scan cancelled before processing results for {}", name);
    return {};
  }
  const std::size_t limit = max_hosts > 0 ? static_cast<std::size_t>(max_hosts) : replies.size();
  const std::size_t described = std::min(limit, replies.size());

  // Every device that answered is described at once; the records keep the order of the replies.
  std::vector<std::future<Device>> descriptions;
  auto cancel_flag = &cancel;
  for (std::size_t i = 0; i < described; ++i)
    descriptions.push_back(submit(resources, [reply = replies[i], cancel_flag, &resources] {
      Device d;
      d.ip = ipv4_text(reply.ip);
      d.mac = reply.mac;
      if (cancel_flag->load()) return d;
      d.hostname = device_hostname(reply.ip);
      d.vendor = resources.vendor(d.mac);
      d.open_ports = check_open_ports(resources, reply.ip, {std::begin(COMMON_PORTS), std::end(COMMON_PORTS)}, *cancel_flag);
      d.http_title = grab_http_title(reply.ip, d.open_ports);
      return d;
    }));

  // Meanwhile the silent addresses get their echo request.
  std::set<std::uint32_t> answered;
  for (const auto& r : replies) answered.insert(r.ip);
  std::vector<std::uint32_t> silent;
  for (std::uint32_t ip : hosts)
    if (!answered.contains(ip) && !seen.contains(ip)) silent.push_back(ip);
  if (max_hosts > 0) silent.resize(std::min(silent.size(), limit - described));
  const auto alive = cancel.load() ? std::vector<std::uint32_t>{} : ping_sweep(resources, silent, cancel);
  auto alive_names = lookup_names(resources, alive);

  std::vector<Device> devices;
  for (auto& description : descriptions) {
    if (cancel.load()) {
      logger().debug("[arp] Scan cancelled during result processing for {}", name);
      // The descriptions still running look at the caller's flag: they end before it goes.
      for (auto& pending : descriptions)
        if (pending.valid()) pending.wait();
      return devices;
    }
    Device d = description.get();
    logger().debug("[arp] Found: IP={}, MAC={}, Hostname={}, Vendor={}, Open Ports={}, HTTP Title={}", d.ip, d.mac,
                   d.hostname, d.vendor, ports_text(d.open_ports), title_text(d.http_title));
    devices.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < alive.size(); ++i) {
    if (cancel.load()) break;
    Device d;
    d.ip = ipv4_text(alive[i]);
    d.mac = "00:00:00:00:00:00";
    d.hostname = alive_names[i].get();
    logger().debug("[ping] Found via ping: IP={}, Hostname={}", d.ip, d.hostname);
    seen.insert(alive[i]);
    devices.push_back(std::move(d));
  }
  return devices;
}

}  // namespace tamber::services::net_discover

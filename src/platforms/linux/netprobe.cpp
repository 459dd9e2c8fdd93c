#include "platforms/netprobe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_map>

namespace tamber::netprobe {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string error_text(int err) { return std::strerror(err); }

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const unsigned char* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }

// Waits for the socket to take more (a full transmit queue), so a large sweep is paced by
// the link instead of losing requests.
bool send_paced(int fd, const void* data, std::size_t size, const sockaddr* to, socklen_t to_size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::sendto(fd, data, size, 0, to, to_size) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return false;
}

// Reads replies (drain) until the deadline or a cancellation, waking at least every 50 ms
// to look at the flag.
template <typename Drain>
void collect_until(int fd, Clock::time_point deadline, const Cancel& cancel, Drain drain) {
  while (!cancel.load()) {
    drain();
    const int left = millis_until(deadline);
    if (left == 0) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, std::min(left, 50));
  }
  drain();
}

// Which addresses of one network were asked about and which answered: two bits per address
// of the network, so even a /8 costs a few megabytes.
class AddressBook {
 public:
  AddressBook(std::uint32_t network, std::uint32_t netmask)
      : network_(network), netmask_(netmask), asked_(std::size_t{~netmask} + 1), answered_(asked_.size()) {}
  void ask(std::uint32_t ip) {
    if (inside(ip)) asked_[ip - network_] = true;
  }
  // True the first time an asked address answers.
  bool answer(std::uint32_t ip) {
    if (!inside(ip) || !asked_[ip - network_] || answered_[ip - network_]) return false;
    answered_[ip - network_] = true;
    return true;
  }
  bool answered(std::uint32_t ip) const { return inside(ip) && answered_[ip - network_]; }

 private:
  bool inside(std::uint32_t ip) const { return (ip & netmask_) == network_; }
  std::uint32_t network_, netmask_;
  std::vector<bool> asked_, answered_;
};

}  // namespace

std::string mac_text(const unsigned char* b) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

std::vector<ArpReply> arp_sweep(const ArpSweep& s, const Cancel& cancel) {
  if (s.interface.empty() || s.interface.size() >= IFNAMSIZ) throw NoLayer2Access("layer 2: bad interface name");
  const unsigned ifindex = ::if_nametoindex(s.interface.c_str());
  if (ifindex == 0) throw NoLayer2Access("layer 2: no interface " + s.interface);
  Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ARP)));
  if (!fd) {
    if (errno == EPERM || errno == EACCES) throw AccessDenied("raw socket refused: " + error_text(errno));
    throw NoLayer2Access("layer 2 socket unavailable: " + error_text(errno));
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, s.interface.c_str(), s.interface.size());
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) < 0) throw NoLayer2Access("layer 2: " + error_text(errno));
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) throw NoLayer2Access("layer 2: " + s.interface + " is not an Ethernet link");
  std::array<unsigned char, 6> own{};
  std::memcpy(own.data(), ifr.ifr_hwaddr.sa_data, 6);

  sockaddr_ll local{};
  local.sll_family = AF_PACKET;
  local.sll_protocol = htons(ETH_P_ARP);
  local.sll_ifindex = static_cast<int>(ifindex);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
    throw std::runtime_error("ARP socket bind failed on " + s.interface + ": " + error_text(errno));
  // Room for the replies of a large network that arrive while requests are still going out.
  const int buffer = 4 << 20;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) < 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  sockaddr_ll broadcast{};
  broadcast.sll_family = AF_PACKET;
  broadcast.sll_protocol = htons(ETH_P_ARP);
  broadcast.sll_ifindex = static_cast<int>(ifindex);
  broadcast.sll_halen = 6;
  std::memset(broadcast.sll_addr, 0xff, 6);

  // Ethernet header and ARP who-has; only the target address changes between requests.
  std::array<unsigned char, 42> frame{};
  std::memset(frame.data(), 0xff, 6);
  std::memcpy(frame.data() + 6, own.data(), 6);
  put16(frame.data() + 12, ETH_P_ARP);
  unsigned char* arp = frame.data() + 14;
  put16(arp, ARPHRD_ETHER);
  put16(arp + 2, ETH_P_IP);
  arp[4] = 6;
  arp[5] = 4;
  put16(arp + 6, ARPOP_REQUEST);
  std::memcpy(arp + 8, own.data(), 6);
  put32(arp + 14, s.source);

  AddressBook book(s.network & s.netmask, s.netmask);
  std::vector<ArpReply> replies;
  auto drain = [&] {
    unsigned char in[1500];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), in, sizeof in, 0);
      if (n < 0) return;
      if (n < 42 || get16(in + 12) != ETH_P_ARP) continue;
      const unsigned char* a = in + 14;
      if (get16(a) != ARPHRD_ETHER || get16(a + 2) != ETH_P_IP || a[4] != 6 || a[5] != 4 || get16(a + 6) != ARPOP_REPLY)
        continue;
      const std::uint32_t sender = get32(a + 14);
      if (book.answer(sender)) replies.push_back({sender, mac_text(a + 8)});
    }
  };
  auto send_requests = [&](bool only_unanswered) {
    std::size_t sent = 0;
    for (std::uint32_t target : s.targets) {
      if (cancel.load()) return;
      if (only_unanswered && book.answered(target)) continue;
      if (!only_unanswered) book.ask(target);
      put32(arp + 24, target);
      if (!send_paced(fd.get(), frame.data(), frame.size(), reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast))
        throw std::runtime_error("ARP request could not be sent on " + s.interface + ": " + error_text(errno));
      if (++sent % 64 == 0) drain();
    }
  };

  send_requests(false);
  // A reply on a local link comes within milliseconds: a quarter of the wait is enough before
  // the one resend, and the full wait runs after it.
  collect_until(fd.get(), Clock::now() + s.wait / 4, cancel, drain);
  if (cancel.load()) return replies;
  send_requests(true);
  collect_until(fd.get(), Clock::now() + s.wait, cancel, drain);
  return replies;
}

namespace {

std::uint16_t checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += get16(data + i);
  if (size % 2) sum += std::uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::vector<std::uint32_t> echo_sweep(const std::vector<std::uint32_t>& targets, std::chrono::milliseconds wait,
                                      const Cancel& cancel, std::size_t enough) {
  if (targets.empty()) return {};
  bool raw = true;
  Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
  if (!fd) {
    // Without CAP_NET_RAW the kernel's unprivileged echo sockets may still be allowed.
    raw = false;
    fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
    if (!fd) throw EchoUnavailable("no ICMP socket: " + error_text(errno));
  }
  const int buffer = 1 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // A raw socket sees every echo reply on the host; the identifier tells ours apart. (An
  // unprivileged socket gets only its own, under an identifier the kernel picks.)
  const std::uint16_t id = static_cast<std::uint16_t>(std::random_device{}());

  std::unordered_map<std::uint32_t, bool> alive;
  alive.reserve(targets.size());
  for (std::uint32_t t : targets) alive.emplace(t, false);
  std::size_t found = 0;

  auto drain = [&] {
    unsigned char in[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(fd.get(), in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0) return;
      const unsigned char* icmp = in;
      std::size_t size = static_cast<std::size_t>(n);
      if (raw) {
        if (size < 20) continue;
        const std::size_t header = (in[0] & 0x0f) * 4u;
        if (size < header + 8) continue;
        icmp += header;
        size -= header;
        if (get16(icmp + 4) != id) continue;
      }
      if (size < 8 || icmp[0] != ICMP_ECHOREPLY) continue;
      auto it = alive.find(ntohl(from.sin_addr.s_addr));
      if (it != alive.end() && !it->second) {
        it->second = true;
        ++found;
      }
    }
  };

  // A window of requests at a time: the kernel resolves the link address of each one, and a
  // whole large network at once would overflow its neighbour table.
  constexpr std::size_t WINDOW = 256;
  std::array<unsigned char, 24> packet{};
  std::uint16_t sequence = 0;
  for (std::size_t start = 0; start < targets.size() && !cancel.load(); start += WINDOW) {
    const std::size_t end = std::min(targets.size(), start + WINDOW);
    for (std::size_t i = start; i < end && !cancel.load(); ++i) {
      packet.fill(0);
      packet[0] = ICMP_ECHO;
      put16(packet.data() + 4, id);
      put16(packet.data() + 6, ++sequence);
      std::memcpy(packet.data() + 8, "tamberline-probe", 16);
      put16(packet.data() + 2, checksum(packet.data(), packet.size()));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(targets[i]);
      // An address the kernel cannot route to is simply not alive.
      send_paced(fd.get(), packet.data(), packet.size(), reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 32 == 0) drain();
    }
    collect_until(fd.get(), Clock::now() + wait, cancel, drain);
    if (enough > 0 && found >= enough) break;
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t t : targets)
    if (alive[t]) out.push_back(t);
  return out;
}

std::vector<Connect> connect_all(std::uint32_t ip, const std::vector<int>& ports, std::chrono::milliseconds timeout) {
  std::vector<Connect> results(ports.size(), Connect::failed);
  std::vector<Fd> sockets(ports.size());
  std::vector<pollfd> waiting;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(ports[i]));
    to.sin_addr.s_addr = htonl(ip);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      results[i] = Connect::open;
    } else if (errno == EINPROGRESS) {
      waiting.push_back({fd.get(), POLLOUT, 0});
      which.push_back(i);
      sockets[i] = std::move(fd);
    } else if (errno == ECONNREFUSED) {
      results[i] = Connect::refused;
    }
  }
  const auto deadline = Clock::now() + timeout;
  std::size_t pending = waiting.size();
  while (pending > 0) {
    const int left = millis_until(deadline);
    if (left == 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), left);
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].fd < 0 || waiting[k].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      results[which[k]] = err == 0 ? Connect::open : err == ECONNREFUSED ? Connect::refused : Connect::failed;
      sockets[which[k]] = Fd();
      waiting[k].fd = -1;  // poll skips negative descriptors
      --pending;
    }
  }
  return results;
}

}  // namespace tamber::netprobe

#pragma once
// Probes of the local network made by the agent itself: ARP requests on a raw layer-2 socket,
// ICMP echo requests, and TCP connection attempts, each sent to many addresses at once and
// answered by one wait instead of one wait per address. (Linux: platforms/linux/netprobe.cpp.)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamber::netprobe {

// Set by another thread to stop a probe at its next look; what was found so far is kept.
using Cancel = std::atomic<bool>;

// The host cannot send frames of its own on that interface (not an Ethernet link, no packet
// sockets): the caller falls back to a probe that needs no layer-2 access.
struct NoLayer2Access : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The raw socket was refused for lack of rights (no CAP_NET_RAW).
struct AccessDenied : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Neither a raw nor an unprivileged ICMP socket could be opened.
struct EchoUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ArpReply {
  std::uint32_t ip = 0;  // host byte order
  std::string mac;       // "aa:bb:cc:dd:ee:ff"
};

struct ArpSweep {
  std::string interface;
  std::uint32_t source = 0;   // our address on that interface
  std::uint32_t network = 0;  // only replies from inside network/netmask count
  std::uint32_t netmask = 0;
  std::vector<std::uint32_t> targets;
  std::chrono::milliseconds wait{1000};  // after the last request
};

// Broadcasts a who-has request for every target, asks the unanswered ones once more, and
// collects replies until `wait` after the last request. Replies come in the order they
// arrived, one per address; replies from outside the network, or for addresses not asked
// about, are dropped.
std::vector<ArpReply> arp_sweep(const ArpSweep& sweep, const Cancel& cancel);

// Sends one echo request to every target (a window of them at a time) and answers the
// targets that replied within `wait`, in the order given. With `enough` > 0 it stops after
// the window in which that many had answered.
std::vector<std::uint32_t> echo_sweep(const std::vector<std::uint32_t>& targets, std::chrono::milliseconds wait,
                                      const Cancel& cancel, std::size_t enough = 0);

enum class Connect { open, refused, failed };

// Tries a TCP connection to every port at once, each within `timeout`; one result per port.
std::vector<Connect> connect_all(std::uint32_t ip, const std::vector<int>& ports, std::chrono::milliseconds timeout);

std::string mac_text(const unsigned char* bytes);

}  // namespace tamber::netprobe

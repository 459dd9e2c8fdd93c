// systemd's notification protocol: one datagram per state line to the socket named by
// NOTIFY_SOCKET (a path, or an abstract name after '@').
#include "platforms/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tamber::platforms::service_manager {

bool notify(std::string_view state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || !*where) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(where);
  if (length >= sizeof address.sun_path || (where[0] != '/' && where[0] != '@')) return false;
  std::memcpy(address.sun_path, where, length);
  if (where[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size) ==
                    static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

std::optional<std::chrono::microseconds> watchdog_limit() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec || !std::getenv("NOTIFY_SOCKET")) return std::nullopt;
  // The limit is for the main process only (another pid: it is meant for someone else).
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid && std::strtol(pid, nullptr, 10) != ::getpid()) return std::nullopt;
  const long long value = std::strtoll(usec, nullptr, 10);
  if (value <= 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

awaitable<void> feed_watchdog(AsyncEvent& stop) {
  const auto limit = watchdog_limit();
  if (!limit) co_return;
  const auto period = *limit / 2;
  while (!stop.is_set()) {
    notify("WATCHDOG=1");
    co_await stop.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
  }
}

}  // namespace tamber::platforms::service_manager

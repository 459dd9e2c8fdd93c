#include "platforms/host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#ifdef __linux__
#include <netpacket/packet.h>
#endif

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/sysroot.hpp"

namespace tamber::platforms {

namespace {
std::atomic<unsigned> started_umask{022};
}

void settle_umask() { started_umask = static_cast<unsigned>(::umask(022)); }

unsigned new_file_mode() { return 0666u & ~started_umask.load(); }

bool running_privileged() { return ::geteuid() == 0; }

int own_process_id() { return static_cast<int>(::getpid()); }

std::string read_inherited(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "reading descriptor " + std::to_string(fd));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

SignalOutcome signal_process(long long pid, bool force, std::string* error) {
  if (::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0) return SignalOutcome::sent;
  const int err = errno;
  if (error) *error = std::strerror(err);
  if (err == ESRCH) return SignalOutcome::no_such_process;
  if (err == EPERM) return SignalOutcome::denied;
  return SignalOutcome::failed;
}

std::optional<DiskSpace> disk_space(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  DiskSpace d;
  d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  d.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  d.used = (static_cast<std::uint64_t>(st.f_blocks) - st.f_bfree) * st.f_frsize;
  return d;
}

SystemName system_name() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return SystemName{u.sysname, u.nodename, u.release, u.version, u.machine};
}

namespace {

std::string address_text(const sockaddr* sa) {
  if (!sa) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6) ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
#ifdef __linux__
  else if (sa->sa_family == AF_PACKET) {
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
    std::string mac;
    for (int i = 0; i < ll->sll_halen; ++i) {
      char part[4];
      std::snprintf(part, sizeof part, "%02x", ll->sll_addr[i]);
      mac += (i ? ":" : "") + std::string(part);
    }
    return mac;
  }
#endif
  return buf;
}

std::uint32_t ipv4_of(const sockaddr* sa) {
  return sa && sa->sa_family == AF_INET ? ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) : 0;
}

}  // namespace

std::vector<InterfaceAddress> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::runtime_error(std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    InterfaceAddress item;
    if (family == AF_INET) item.family = InterfaceAddress::Family::ipv4;
    else if (family == AF_INET6) item.family = InterfaceAddress::Family::ipv6;
#ifdef __linux__
    else if (family == AF_PACKET) item.family = InterfaceAddress::Family::link;
#endif
    else continue;
    item.interface = a->ifa_name;
    item.family_number = family;
    item.address = address_text(a->ifa_addr);
    const bool link = item.family == InterfaceAddress::Family::link;
    if (!link && a->ifa_netmask) item.netmask = address_text(a->ifa_netmask);
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr && item.family != InterfaceAddress::Family::ipv6)
      item.broadcast = address_text(a->ifa_broadaddr);
    item.ipv4 = ipv4_of(a->ifa_addr);
    item.ipv4_netmask = ipv4_of(a->ifa_netmask);
    out.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return out;
}

std::string reverse_lookup(std::uint32_t ipv4) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) return "";
  return host;
}

PrivateFile create_private_file(const std::string& directory, const std::string& prefix, const std::string& suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("No random bytes for a file name");
    std::string name = prefix;
    for (unsigned char c : random) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
    const std::string path = directory + "/" + name + suffix;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PrivateFile{path, fd};
    if (errno != EEXIST) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  }
  throw std::runtime_error("Cannot create a file in " + directory);
}

void write_to(const PrivateFile& file, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(file.handle, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot write " + file.path + ": " + std::strerror(errno));
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

void flush_to_disk(const PrivateFile& file) {
  if (::fsync(file.handle) != 0) throw std::runtime_error("Cannot write " + file.path + ": " + std::strerror(errno));
}

void close_private_file(PrivateFile& file, bool keep) {
  if (file.handle >= 0) ::close(file.handle);
  file.handle = -1;
  if (!keep) ::unlink(file.path.c_str());
}

void replace_private_file(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(path).parent_path();
  std::string tmp = path + ".tmp-XXXXXX";
  // Owner-only from the first byte (mkostemp makes it 0600).
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  PrivateFile file{tmp, fd};
  if (file.handle < 0) throw std::runtime_error("Cannot write " + tmp + ": " + std::strerror(errno));
  try {
    ::fchmod(file.handle, 0600);
    write_to(file, text.data(), text.size());
    flush_to_disk(file);
  } catch (...) {
    close_private_file(file, false);
    throw;
  }
  close_private_file(file, true);
  // The live file is never removed first: when the rename fails, the old one stays.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot replace " + path + ": " + std::strerror(err));
  }
  std::error_code listing;
  const std::string stale = fs::path(path).filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(parent.empty() ? fs::path(".") : parent, listing))
    if (entry.path().filename().string().starts_with(stale)) ::unlink(entry.path().c_str());
  if (!parent.empty()) {
    const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

}  // namespace tamber::platforms

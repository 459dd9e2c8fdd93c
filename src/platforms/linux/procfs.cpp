#include "platforms/linux/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "support/sysroot.hpp"

namespace tamber::platforms::process_table {
namespace {

// /proc files are small and change between reads: one read() into a buffer.
std::optional<std::string> slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<Process> read_process(pid_t pid) {
  const std::string dir = sysroot::path("/proc/" + std::to_string(pid));
  auto stat = slurp(dir + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so split at the last ')'.
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Process p;
  p.pid = pid;
  p.name = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(std::move(field));
  // Fields from 3 (state) on, so f[0] is field 3: utime 14, stime 15, num_threads 20,
  // starttime 22, rss 24.
  if (f.size() < 22) return std::nullopt;
  p.state = f[0].empty() ? '?' : f[0][0];
  p.cpu_ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
  p.threads = std::strtol(f[17].c_str(), nullptr, 10);
  p.start_ticks = std::strtoull(f[19].c_str(), nullptr, 10);
  static const long page = ::sysconf(_SC_PAGESIZE);
  p.rss_bytes = std::strtoull(f[21].c_str(), nullptr, 10) * static_cast<std::uint64_t>(page);

  if (auto status = slurp(dir + "/status")) {
    if (auto at = status->find("\nUid:"); at != std::string::npos) p.uid = static_cast<uid_t>(std::strtoul(status->c_str() + at + 5, nullptr, 10));
  }
  if (auto cmdline = slurp(dir + "/cmdline")) {
    std::size_t start = 0;
    while (start < cmdline->size()) {
      auto end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      p.cmdline.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
  }
  // The kernel keeps 15 characters of the name; the program's own path has the rest.
  if (p.name.size() >= 15 && !p.cmdline.empty()) {
    std::string base = p.cmdline[0].substr(p.cmdline[0].rfind('/') + 1);
    if (base.starts_with(p.name)) p.name = base;
  }
  return p;
}

std::vector<Process> list_processes() {
  std::vector<Process> out;
  DIR* dir = ::opendir(sysroot::path("/proc").c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    if (auto p = read_process(static_cast<pid_t>(pid))) out.push_back(std::move(*p));
  }
  ::closedir(dir);
  return out;
}

std::string state_name(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'Z': return "zombie";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'X': case 'x': return "dead";
    case 'I': return "idle";
    case 'P': return "parked";
    case 'W': return "waking";
    case 'K': return "wake-kill";
    default: return "unknown";
  }
}

long clock_ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return ticks;
}

std::int64_t boot_time() {
  auto stat = slurp(sysroot::path("/proc/stat"));
  if (!stat) return 0;
  const auto at = stat->find("\nbtime ");
  return at == std::string::npos ? 0 : std::strtoll(stat->c_str() + at + 7, nullptr, 10);
}

std::string user_name(uid_t uid) {
  static std::mutex mutex;
  static std::map<uid_t, std::string> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(uid); it != known.end()) return it->second;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string name;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name) name = pw.pw_name;
  known[uid] = name;
  return name;
}

}  // namespace tamber::platforms::process_table

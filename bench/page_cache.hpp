#pragma once
// The agent's binary as a deployed service meets it: read from disk when it starts, with the
// shared libraries it loads. A file just built, copied or installed sits in the page cache as it
// was written, and mapped from there its code costs the agent more at rest (measured: half as
// much run time again, and up to 1 MB more resident) than the same file read back in. Pages that
// another running process maps stay where they are.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tamber::bench {

inline void drop_from_page_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // written pages must reach the disk before they can be dropped
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

inline void read_from_disk_next(const std::string& binary) {
  // The libraries as the loader finds them: "name => /path (0x...)" or "/path (0x...)".
  std::string quoted = "'";
  for (char c : binary) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  FILE* ldd = ::popen(("ldd " + quoted + "' 2>/dev/null").c_str(), "r");
  if (!ldd) return;
  char line[4096];
  while (std::fgets(line, sizeof line, ldd)) {
    std::string entry = line;
    const auto arrow = entry.find("=> ");
    const auto start = entry.find('/', arrow == std::string::npos ? 0 : arrow);
    const auto end = entry.find(" (", start);
    if (start != std::string::npos && end != std::string::npos) drop_from_page_cache(entry.substr(start, end - start));
  }
  ::pclose(ldd);
  drop_from_page_cache(binary);  // after ldd, whose loader maps it
}

}  // namespace tamber::bench

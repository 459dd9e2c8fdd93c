#pragma once
// The agent's binary as a deployed service meets it: read from disk when it starts. A binary just
// built or copied sits in the page cache as it was written, and mapped from there its code costs
// the agent more at rest (measured: half as much run time again, and up to 1 MB more resident) than
// the same file read back in. Pages that another running process maps stay where they are.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tamber::bench {

inline void read_from_disk_next(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // written pages must reach the disk before they can be dropped
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace tamber::bench

#include "platforms/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "platforms/host.hpp"
#include "support/base64.hpp"

namespace fs = std::filesystem;

namespace tamber::platforms::files {
namespace {

std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

std::string local_iso(const timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long micros = ts.tv_nsec / 1000;
  if (micros) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    out += frac;
  }
  return out;
}

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

Stamp stamp_of(const struct stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), static_cast<long long>(st.st_size),
               nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

Status status_of(const struct stat& st) {
  Status s;
  s.is_directory = S_ISDIR(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  s.size = static_cast<long long>(st.st_size);
  s.modified = local_iso(st.st_mtim);
  s.created = local_iso(st.st_ctim);
  s.permissions = static_cast<unsigned>(st.st_mode & 0777);
  s.stamp = stamp_of(st);
  return s;
}

struct Fd {
  int fd;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string random_suffix() {
  unsigned char random[4];
  if (RAND_bytes(random, sizeof random) != 1) throw Failure("No random bytes for a file name");
  std::string out;
  for (unsigned char c : random) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// ---- writing without following planted links ------------------------------------------------
// The agent writes as root into directories that other users may own. Whatever such a user
// puts at the last component of a path (a link to /etc/shadow, a dangling link, a FIFO) must
// neither redirect a write nor hang the agent. So a write never opens the target: it fills a
// new file created beside it (O_EXCL) and renames that over the target, which replaces a link
// instead of following it; a FIFO, a device or a socket at the target is refused. The
// directories above the last component are followed as in any path.

// The directory that holds a path's last component, and that component.
struct Parent {
  Fd dir;
  std::string name;
};
Parent open_parent(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") throw Failure(errno_text(EINVAL, path));
  const std::string dir = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) throw Failure(errno_text(errno, path));
  return Parent{std::move(fd), name};
}

// What is at a name in a directory, links not followed; nullopt when nothing is.
std::optional<struct stat> stat_at(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw Failure(errno_text(errno, name));
}

// A link (replaced) or a regular file may be written over; nothing else.
void check_replaceable(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) throw Failure(errno_text(EISDIR, path));
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) throw Failure("Not a regular file: '" + path + "'");
}

// Moves `from` (a name in from_dir) to the target's name; 0 or the errno of the failure.
// Without overwrite, an existing target (a link included) is never replaced, checked by the
// kernel at the moment of the rename.
int try_move(int from_dir, const std::string& from, const Parent& target, bool overwrite) {
  if (overwrite) return ::renameat(from_dir, from.c_str(), target.dir.fd, target.name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(from_dir, from.c_str(), target.dir.fd, target.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails just as surely on an existing name.
  if (::linkat(from_dir, from.c_str(), target.dir.fd, target.name.c_str(), 0) != 0) return errno;
  ::unlinkat(from_dir, from.c_str(), 0);
  return 0;
}

void move_into(int from_dir, const std::string& from, const Parent& target, bool overwrite, const std::string& path) {
  const int err = try_move(from_dir, from, target, overwrite);
  if (err == EEXIST && !overwrite) throw Exists();
  if (err) throw Failure(errno_text(err, path));
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(errno_text(errno, path));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What a file about to be put at a target takes: a regular file it replaces keeps its owner and
// mode; a new one gets the mode of what the agent creates for operators.
void take_mode_for(int fd, const struct stat* existing, const std::string& path) {
  if (existing && S_ISREG(existing->st_mode)) {
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0 && errno != EPERM) throw Failure(errno_text(errno, path));
    if (::fchmod(fd, existing->st_mode & 07777) != 0) throw Failure(errno_text(errno, path));
  } else if (::fchmod(fd, static_cast<mode_t>(new_file_mode())) != 0) {
    throw Failure(errno_text(errno, path));
  }
}

// Writes a whole file at path through a new file beside it: `fill` writes the content into
// the descriptor it is given.
template <typename Fill>
void replace_file(const std::string& path, bool overwrite, Fill fill) {
  const Parent target = open_parent(path);
  const auto existing = stat_at(target.dir.fd, target.name);
  if (existing) {
    if (!overwrite) throw Exists();
    check_replaceable(*existing, path);
  }
  const std::string temp = "." + target.name.substr(0, 200) + ".tamberline-" + random_suffix();
  Fd out(::openat(target.dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) throw Failure(errno_text(errno, path));
  try {
    take_mode_for(out.fd, existing ? &*existing : nullptr, path);
    fill(out.fd);
    if (::fsync(out.fd) != 0) throw Failure(errno_text(errno, path));
    move_into(target.dir.fd, temp, target, overwrite, path);
  } catch (...) {
    ::unlinkat(target.dir.fd, temp.c_str(), 0);
    throw;
  }
}

// Deletes what is at name in dir, a directory with everything in it, without following any
// link: every directory is entered through a descriptor opened with O_NOFOLLOW, so a directory
// swapped for a link on the way is removed as the link it has become, never walked into.
void remove_tree_at(int dir, const std::string& name, const std::string& path, int depth = 0) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return;
  if (errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) throw Failure(errno_text(errno, path));
  Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.fd < 0) {
    // No longer a directory (a link or a file now): remove it as what it is.
    if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(dir, name.c_str(), 0) == 0) return;
    throw Failure(errno_text(errno, path));
  }
  if (depth > 4000) throw Failure(errno_text(ELOOP, path));
  DIR* listing = ::fdopendir(::dup(sub.fd));
  if (!listing) throw Failure(errno_text(errno, path));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(listing);
  for (const auto& n : names) remove_tree_at(sub.fd, n, path + "/" + n, depth + 1);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw Failure(errno_text(errno, path));
}

// Up to `length` bytes from `offset`, as base64. The file is read a slice at a time and each
// slice encoded while it is still in the processor's cache: the raw bytes are never held whole,
// and a chunk size far beyond the file's end costs nothing.
EncodedRange read_fd_base64(int fd, const std::string& path, const struct stat& st, long long offset, long long length) {
  EncodedRange out;
  if (st.st_size > offset) out.text.reserve((static_cast<std::size_t>(std::min<long long>(length, st.st_size - offset)) + 2) / 3 * 4);
  constexpr std::size_t SLICE = 3 << 15;  // 96 KiB: a multiple of three, so slices encode alike
  static thread_local const std::unique_ptr<char[]> slice(new char[SLICE]);
  const auto wanted = static_cast<std::size_t>(std::max(0LL, length));
  while (out.bytes < wanted) {
    const std::size_t want = std::min(SLICE, wanted - out.bytes);
    std::size_t filled = 0;
    while (filled < want) {
      const ssize_t n = ::pread(fd, slice.get() + filled, want - filled, static_cast<off_t>(offset + static_cast<long long>(out.bytes + filled)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(errno_text(errno, path));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    base64::append_encoded(out.text, std::string_view(slice.get(), filled));
    out.bytes += filled;
    if (filled < want) break;  // the end of the file
  }
  return out;
}

// File times move in clock ticks: a change within the tick of a read could leave them as they
// were, so a file changed in the last 50 ms is not read ahead.
bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)) >= 50'000'000LL;
}

}  // namespace

std::optional<Status> status(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return status_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw Failure(std::string(std::strerror(errno)) + ": '" + path + "'");
}

std::optional<Status> try_status(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool accessible(const std::string& path, Access access) {
  const int mode = access == Access::read ? R_OK : access == Access::write ? W_OK : X_OK;
  return ::access(path.c_str(), mode) == 0;
}

void write_file(const std::string& path, bool overwrite, std::string_view bytes) {
  replace_file(path, overwrite, [&](int fd) { write_all(fd, bytes, path); });
}

void append_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_APPEND | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(errno_text(errno, path));
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw Failure(errno_text(errno, path));  // a deferred write error shows here
}

void make_parents(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw Failure(errno_text(ec.value(), parent.string()));
}

bool create_directory(const std::string& path) {
  // mkdir never follows a link at the last component: a link planted there is "exists".
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  throw Failure(errno_text(errno, path));
}

void remove_tree(const std::string& path) {
  const Parent parent = open_parent(path);
  remove_tree_at(parent.dir.fd, parent.name, path);
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw Failure(errno_text(errno, from));
  if (::rename(from.c_str(), to.c_str()) != 0) throw Failure(errno_text(errno, from));
  return true;
}

std::string make_temp_file(const std::string& directory, const std::string& prefix) {
  std::string temp = directory + "/" + prefix + "XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw Failure(errno_text(errno, temp));
  ::close(fd);
  return temp;
}

long long move_into_place(const std::string& from, const std::string& target_path, bool overwrite) {
  const Parent target = open_parent(target_path);
  const auto existing = stat_at(target.dir.fd, target.name);
  if (existing) {
    if (!overwrite) throw Exists();
    check_replaceable(*existing, target_path);
  }
  struct stat received{};
  {
    // The received file (private while it filled) takes the target's mode before it is put there.
    const Fd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) throw Failure(errno_text(errno, from));
    if (::fstat(file.fd, &received) != 0) throw Failure(errno_text(errno, from));
    if (!S_ISREG(received.st_mode)) throw Failure("Not a regular file: '" + from + "'");
    take_mode_for(file.fd, existing ? &*existing : nullptr, target_path);
  }
  if (const int err = try_move(AT_FDCWD, from, target, overwrite); err == EEXIST && !overwrite) {
    throw Exists();
  } else if (err && err != EXDEV) {
    throw Failure(errno_text(err, target_path));
  } else if (err == EXDEV) {
    // Another file system: copied into a new file beside the target and renamed over it; the
    // received file is deleted only once the copy is in place.
    const Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) throw Failure(errno_text(errno, from));
    replace_file(target_path, overwrite, [&](int out) {
      std::vector<char> buffer(1u << 20);
      for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(errno_text(errno, from));
        if (n == 0) break;
        write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), target_path);
      }
    });
    ::unlink(from.c_str());
  }
  return static_cast<long long>(received.st_size);
}

// Reads never wait on a FIFO or a device put where a file was: opened without blocking, and
// only a regular file is read.
EncodedRange read_base64(const std::string& path, long long offset, long long length) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) throw Failure(errno_text(errno, path));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw Failure(errno_text(errno, path));
  if (!S_ISREG(st.st_mode)) throw Failure("Path is not a file");
  return read_fd_base64(file.fd, path, st, offset, length);
}

std::optional<StampedRange> read_base64_settled(const std::string& path, long long offset, long long length) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat before{}, after{};
  if (file.fd < 0 || ::fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode) || !settled(before)) return std::nullopt;
  EncodedRange content = read_fd_base64(file.fd, path, before, offset, length);
  if (::fstat(file.fd, &after) != 0 || !(stamp_of(after) == stamp_of(before))) return std::nullopt;
  return StampedRange{std::move(content), stamp_of(before)};
}

}  // namespace tamber::platforms::files

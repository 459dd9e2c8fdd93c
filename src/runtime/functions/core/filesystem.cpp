#include "runtime/functions/core/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "support/base64.hpp"

namespace fs = std::filesystem;

namespace tamber::runtime::functions::core {
namespace {

// Absolute against the working directory and lexically normalised, without a trailing slash.
std::string absolute_path(const std::string& path) {
  std::string p = fs::absolute(fs::path(path)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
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

std::string permissions(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(mode & 0777));
  return buf;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const std::string& string_arg(const json& args, const char* name) {
  const json& v = args.at(name);
  if (!v.is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
  return v.get_ref<const std::string&>();
}

json list_directory(const json& args) {
  std::string path;
  try {
    path = absolute_path(string_arg(args, "path"));
  } catch (const std::exception& e) {
    return json{{"error", e.what()}, {"path", args.value("path", json(nullptr))}};
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return json{{"error", ec.message() + ": '" + path + "'"}, {"path", path}};
  std::vector<json> files, dirs;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const std::string full = (path == "/" ? "/" : path + "/") + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;
    std::string shown = full;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    json record = {{"name", name}, {"path", shown}, {"size", static_cast<std::int64_t>(st.st_size)},
                   {"modified", local_iso(st.st_mtim)}, {"permissions", permissions(st.st_mode)},
                   {"type", is_dir ? "directory" : "file"}};
    (is_dir ? dirs : files).push_back(std::move(record));
  }
  auto by_name = [](const json& a, const json& b) {
    return lower(a["name"].get<std::string>()) < lower(b["name"].get<std::string>());
  };
  std::stable_sort(files.begin(), files.end(), by_name);
  std::stable_sort(dirs.begin(), dirs.end(), by_name);
  return json{{"path", path}, {"files", files}, {"directories", dirs}};
}

json get_file_info(const json& args) {
  try {
    const std::string path = absolute_path(string_arg(args, "file_path"));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return json{{"success", false}, {"error", "Path does not exist"}};
      throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
    }
    json info = {{"name", fs::path(path).filename().string()},
                 {"path", path},
                 {"type", S_ISDIR(st.st_mode) ? "directory" : "file"},
                 {"size", static_cast<std::int64_t>(st.st_size)},
                 {"modified", local_iso(st.st_mtim)},
                 {"created", local_iso(st.st_ctim)},
                 {"permissions", permissions(st.st_mode)},
                 {"owner_readable", ::access(path.c_str(), R_OK) == 0},
                 {"owner_writable", ::access(path.c_str(), W_OK) == 0},
                 {"owner_executable", ::access(path.c_str(), X_OK) == 0}};
    return json{{"success", true}, {"path", path}, {"info", std::move(info)}};
  } catch (const std::exception& e) {
    return json{{"success", false}, {"error", e.what()}};
  }
}

// ---- helpers shared by the functions below -------------------------------------------------

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

std::string path_arg(const json& args, const char* name) { return absolute_path(string_arg(args, name)); }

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

constexpr const char* EXISTS_NO_OVERWRITE = "File already exists and overwrite is False";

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

void move_into_place(int from_dir, const std::string& from, const Parent& target, bool overwrite, const std::string& path) {
  const int err = try_move(from_dir, from, target, overwrite);
  if (err == EEXIST && !overwrite) throw Failure(EXISTS_NO_OVERWRITE);
  if (err) throw Failure(errno_text(err, path));
}

std::string random_suffix();

// Writes a whole file at path through a new file beside it: `fill` writes the content into
// the descriptor it is given; the file is flushed to disk and renamed over the target, so the
// target is always either the old file or the whole new one. A regular file replaced keeps its
// owner and mode.
template <typename Fill>
void replace_file(const std::string& path, bool overwrite, Fill fill) {
  const Parent target = open_parent(path);
  const auto existing = stat_at(target.dir.fd, target.name);
  if (existing) {
    if (!overwrite) throw Failure(EXISTS_NO_OVERWRITE);
    check_replaceable(*existing, path);
  }
  const std::string temp = "." + target.name.substr(0, 200) + ".tamberline-" + random_suffix();
  Fd out(::openat(target.dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) throw Failure(errno_text(errno, path));
  try {
    if (existing && S_ISREG(existing->st_mode)) {
      if (::fchown(out.fd, existing->st_uid, existing->st_gid) != 0 && errno != EPERM) throw Failure(errno_text(errno, path));
      ::fchmod(out.fd, existing->st_mode & 07777);
    }
    fill(out.fd);
    if (::fsync(out.fd) != 0) throw Failure(errno_text(errno, path));
    move_into_place(target.dir.fd, temp, target, overwrite, path);
  } catch (...) {
    ::unlinkat(target.dir.fd, temp.c_str(), 0);
    throw;
  }
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(errno_text(errno, path));
    bytes.remove_prefix(static_cast<std::size_t>(n));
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

long long int_arg(const json& args, const char* name) {
  const json& v = args.at(name);
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    return static_cast<long long>(v.get<double>());
  throw Failure(std::string(name) + " must be an integer");
}

bool bool_arg(const json& args, const char* name) {
  const json& v = args.at(name);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  throw Failure(std::string(name) + " must be a boolean");
}

std::string decode_content(const json& args, const char* name) {
  auto bytes = base64::decode(string_arg(args, name));
  if (!bytes) throw Failure("Invalid base64-encoded string in " + std::string(name));
  return std::move(*bytes);
}

bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void make_parents(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw Failure(errno_text(ec.value(), parent.string()));
}

void write_whole(const std::string& path, const std::string& bytes, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(errno_text(errno, path));
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw Failure(errno_text(errno, path));  // a deferred write error shows here
}

// Up to `length` bytes from `offset`, as base64. The file is read a slice at a time and each
// slice encoded while it is still in the processor's cache: the raw bytes are never held whole,
// and a chunk size far beyond the file's end costs nothing.
struct EncodedRange {
  std::string text;
  std::size_t bytes = 0;
};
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

// Reads never wait on a FIFO or a device put where a file was: opened without blocking, and
// only a regular file is read.
EncodedRange read_range_base64(const std::string& path, long long offset, long long length) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) throw Failure(errno_text(errno, path));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw Failure(errno_text(errno, path));
  if (!S_ISREG(st.st_mode)) throw Failure("Path is not a file");
  return read_fd_base64(file.fd, path, st, offset, length);
}

std::string new_session_id() {
  static boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string random_suffix() { return new_session_id().substr(0, 8); }

std::string temp_directory() {
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

json fail(std::string message, json extra = json::object()) {
  json out = json::object();
  out["success"] = false;
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  out["error"] = std::move(message);
  return out;
}

// Runs a function body; anything it throws becomes the function's failure answer.
template <typename Body>
json guarded(Body body, json extra = json::object()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(e.what(), std::move(extra));
  }
}

json status_answer(const char* status, const std::string& path, const std::string& message) {
  return json{{"status", status}, {"path", path}, {"message", message}};
}

// ---- whole files and directories ----------------------------------------------------------

json create_directory(const json& args) {
  std::string path;
  try {
    path = path_arg(args, "path");
    if (lexists(path)) return status_answer("exists", path, "Directory already exists");
    make_parents(path);
    // mkdir never follows a link at the last component: a link planted there is "exists".
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST) return status_answer("exists", path, "Directory already exists");
      throw Failure(errno_text(errno, path));
    }
    return status_answer("created", path, "Directory created successfully");
  } catch (const std::exception& e) {
    return status_answer("error", path, e.what());
  }
}

json remove_at(const json& args, const char* name) {
  std::string path;
  try {
    path = path_arg(args, name);
    if (!lexists(path)) return status_answer("not_found", path, "Path does not exist");
    const Parent parent = open_parent(path);
    remove_tree_at(parent.dir.fd, parent.name, path);  // a link goes, never the tree it points to
    return status_answer("deleted", path, "Successfully deleted");
  } catch (const std::exception& e) {
    return status_answer("error", path, e.what());
  }
}
json remove_path(const json& args) { return remove_at(args, "path"); }
json delete_file(const json& args) { return remove_at(args, "file_path"); }

json upload_file(const json& args) {
  return guarded([&] {
    const std::string path = path_arg(args, "file_path");
    const bool overwrite = bool_arg(args, "overwrite");
    if (lexists(path) && !overwrite) throw Failure(EXISTS_NO_OVERWRITE);
    const std::string bytes = decode_content(args, "file_content");
    make_parents(path);
    replace_file(path, overwrite, [&](int fd) { write_all(fd, bytes, path); });
    return json{{"success", true}, {"path", path},
                {"message", "File uploaded successfully, size: " + std::to_string(bytes.size()) + " bytes"}};
  });
}

json download_file(const json& args) {
  return guarded([&] {
    const std::string path = path_arg(args, "file_path");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw Failure("File does not exist");
    if (!S_ISREG(st.st_mode)) throw Failure("Path is not a file");
    EncodedRange content = read_range_base64(path, 0, st.st_size);
    return json{{"success", true}, {"path", path}, {"file_content", std::move(content.text)},
                {"file_size", static_cast<long long>(content.bytes)}};
  });
}

json rename_file(const json& args) {
  json paths = {{"old_path", args.value("old_path", json())}, {"new_path", args.value("new_path", json())}};
  return guarded([&] {
    const std::string from = path_arg(args, "old_path");
    const std::string to = path_arg(args, "new_path");
    paths = {{"old_path", from}, {"new_path", to}};
    if (!lexists(from)) throw Failure("Source path does not exist");
    if (lexists(to)) throw Failure("Destination path already exists");
    make_parents(to);
    // Nothing that appears at the destination meanwhile (a planted link) is replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) throw Failure("Destination path already exists");
      if (errno != EINVAL && errno != ENOSYS) throw Failure(errno_text(errno, from));
      if (::rename(from.c_str(), to.c_str()) != 0) throw Failure(errno_text(errno, from));
    }
    return json{{"success", true}, {"old_path", from}, {"new_path", to}, {"message", "Successfully renamed/moved"}};
  }, paths);
}

// ---- chunked upload -------------------------------------------------------------------------

struct UploadSession {
  std::string target, temp_path;
  long long total_size = 0, bytes_received = 0, chunks_received = 0;
  bool overwrite = false;
};
std::map<std::string, UploadSession>& uploads() {
  static std::map<std::string, UploadSession> sessions;
  return sessions;
}

json start_chunked_upload(const json& args) {
  return guarded([&] {
    const std::string path = path_arg(args, "file_path");
    const long long total = int_arg(args, "total_size");
    const bool overwrite = bool_arg(args, "overwrite");
    if (lexists(path) && !overwrite) throw Failure(EXISTS_NO_OVERWRITE);
    make_parents(path);
    const std::string id = new_session_id();
    std::string temp = temp_directory() + "/upload_" + id + "_XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw Failure(errno_text(errno, temp));
    ::close(fd);
    uploads()[id] = UploadSession{path, temp, total, 0, 0, overwrite};
    return json{{"success", true}, {"session_id", id}, {"path", path},
                {"message", "Chunked upload session started for " + std::to_string(total) + " bytes"}};
  });
}

json upload_chunk(const json& args) {
  const json id = args.value("session_id", json());
  const json index = args.value("chunk_index", json());
  return guarded([&] {
    auto it = id.is_string() ? uploads().find(id.get<std::string>()) : uploads().end();
    if (it == uploads().end()) throw Failure("Invalid session_id");
    const std::string bytes = decode_content(args, "chunk_data");
    write_whole(it->second.temp_path, bytes, O_APPEND);
    it->second.bytes_received += static_cast<long long>(bytes.size());
    it->second.chunks_received += 1;
    return json{{"success", true}, {"session_id", id}, {"chunk_index", index},
                {"bytes_received", it->second.bytes_received},
                {"message", "Chunk " + (index.is_string() ? index.get<std::string>() : wire::dumps(index)) + " uploaded successfully"}};
  }, json{{"session_id", id}, {"chunk_index", index}});
}

json finalize_chunked_upload(const json& args) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? uploads().find(id.get<std::string>()) : uploads().end();
  if (it == uploads().end()) return fail("Invalid session_id");
  const UploadSession session = it->second;
  try {
    const Parent target = open_parent(session.target);
    if (const auto existing = stat_at(target.dir.fd, target.name)) {
      if (!session.overwrite) throw Failure(EXISTS_NO_OVERWRITE);
      check_replaceable(*existing, session.target);
    }
    struct stat received{};
    if (::stat(session.temp_path.c_str(), &received) != 0) throw Failure(errno_text(errno, session.temp_path));
    if (!S_ISREG(received.st_mode)) throw Failure("Not a regular file: '" + session.temp_path + "'");
    if (const int err = try_move(AT_FDCWD, session.temp_path, target, session.overwrite); err == EEXIST && !session.overwrite) {
      throw Failure(EXISTS_NO_OVERWRITE);
    } else if (err && err != EXDEV) {
      throw Failure(errno_text(err, session.target));
    } else if (err == EXDEV) {
      // Another file system: copied into a new file beside the target and renamed over it;
      // the received file is deleted only once the copy is in place.
      const Fd in(::open(session.temp_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (in.fd < 0) throw Failure(errno_text(errno, session.temp_path));
      replace_file(session.target, session.overwrite, [&](int out) {
        std::vector<char> buffer(1u << 20);
        for (;;) {
          const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw Failure(errno_text(errno, session.temp_path));
          if (n == 0) break;
          write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), session.target);
        }
      });
      ::unlink(session.temp_path.c_str());
    }
    uploads().erase(it);
    return json{{"success", true}, {"path", session.target}, {"file_size", static_cast<long long>(received.st_size)},
                {"message", "File uploaded successfully, final size: " + std::to_string(received.st_size) + " bytes"}};
  } catch (const std::exception& e) {
    // Nothing is lost: the received file and its session stay, for another finalisation or a
    // cancellation.
    return fail(e.what());
  }
}

json cancel_chunked_upload(const json& args) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? uploads().find(id.get<std::string>()) : uploads().end();
  if (it == uploads().end()) return fail("Invalid session_id");
  ::unlink(it->second.temp_path.c_str());
  uploads().erase(it);
  return json{{"success", true}, {"session_id", id}, {"message", "Upload session cancelled successfully"}};
}

// ---- chunked download -----------------------------------------------------------------------

struct DownloadSession {
  std::string path;
  long long file_size = 0, chunk_size = 0, total_chunks = 0, chunks_sent = 0;
  long long last_index = -1;  // the chunk asked for last
  bool in_order = true;       // ... and it followed the one before
};
std::map<std::string, DownloadSession>& downloads() {
  static std::map<std::string, DownloadSession> sessions;
  return sessions;
}

// Reading ahead. A server fetches a download chunk after chunk and asks for the next one only
// when the last has arrived whole, so the file read would otherwise sit between every two.
// Once a chunk's reply has gone out, the next chunk of a session read in order is read and
// encoded, while the server is still taking in the reply; the call for it takes that text only
// when the path still names the same file, unchanged: the same device, inode, size,
// modification and change times. A file changed in the last 50 ms is not read ahead: file
// times move in clock ticks, and a change within the tick of the read could leave them as they
// were. The change time cannot be set back, so a rewrite that restores the modification time
// is still seen. The read runs on the file functions' strand as soon as the reply is out,
// like the calls themselves, off the event loop.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  explicit FileStamp(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileStamp& o) const {
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime);
  }
};

bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) >= 50'000'000LL;
}

// One chunk read ahead at a time for the whole process.
struct ReadAhead {
  std::string session_id;
  long long index = -1;
  FileStamp stamp;
  EncodedRange content;
};
std::optional<ReadAhead>& read_ahead() {
  static std::optional<ReadAhead> slot;
  return slot;
}
constexpr long long READ_AHEAD_MAX = 4LL << 20;  // larger chunks are not held twice

// The after-reply work of get_download_chunk.
void read_next_chunk_ahead(const json& args) {
  try {
    const json& id = args.at("session_id");
    const auto it = id.is_string() ? downloads().find(id.get<std::string>()) : downloads().end();
    if (it == downloads().end()) return;
    const DownloadSession& s = it->second;
    const long long index = int_arg(args, "chunk_index");
    // Only for a session read in order, and not when a later chunk has been asked for already.
    if (index != s.last_index || !s.in_order || index + 1 >= s.total_chunks || s.chunk_size > READ_AHEAD_MAX) return;
    read_ahead().reset();
    const Fd file{::open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat before{}, after{};
    if (file.fd < 0 || ::fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode) || !settled(before)) return;
    EncodedRange content = read_fd_base64(file.fd, s.path, before, (index + 1) * s.chunk_size, s.chunk_size);
    if (::fstat(file.fd, &after) != 0 || !(FileStamp(after) == FileStamp(before))) return;
    read_ahead() = ReadAhead{it->first, index + 1, FileStamp(before), std::move(content)};
  } catch (const std::exception&) {
    // Reading ahead is only ever a saving: without it the next call reads for itself.
  }
}

// The chunk read ahead for this call, when there is one and the file is as it was read.
std::optional<EncodedRange> take_read_ahead(const std::string& session_id, long long index, const std::string& path) {
  auto& slot = read_ahead();
  if (!slot || slot->session_id != session_id || slot->index != index) return std::nullopt;
  ReadAhead ahead = std::move(*slot);
  slot.reset();
  struct stat now{};
  if (::stat(path.c_str(), &now) != 0 || !(FileStamp(now) == ahead.stamp)) return std::nullopt;
  return std::move(ahead.content);
}

void forget_read_ahead(const std::string& session_id) {
  if (read_ahead() && read_ahead()->session_id == session_id) read_ahead().reset();
}

json start_chunked_download(const json& args) {
  json path_extra = {{"path", args.value("file_path", json())}};
  return guarded([&] {
    const std::string path = path_arg(args, "file_path");
    path_extra = {{"path", path}};
    const long long chunk_size = int_arg(args, "chunk_size");
    if (chunk_size <= 0) throw Failure("chunk_size must be a positive integer");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw Failure("File does not exist");
    if (!S_ISREG(st.st_mode)) throw Failure("Path is not a file");
    const long long size = st.st_size;
    const long long total = (size + chunk_size - 1) / chunk_size;
    const std::string id = new_session_id();
    downloads()[id] = DownloadSession{path, size, chunk_size, total, 0};
    return json{{"success", true}, {"session_id", id}, {"file_size", size}, {"total_chunks", total},
                {"file_name", fs::path(path).filename().string()}, {"chunk_size", chunk_size}};
  }, path_extra);
}

json get_download_chunk(const json& args) {
  const json id = args.value("session_id", json());
  return guarded([&] {
    auto it = id.is_string() ? downloads().find(id.get<std::string>()) : downloads().end();
    if (it == downloads().end()) throw Failure("Invalid session_id");
    auto& s = it->second;
    const long long index = int_arg(args, "chunk_index");
    if (index < 0 || index >= s.total_chunks)
      throw Failure("Invalid chunk_index " + std::to_string(index) + ". Valid range: 0-" + std::to_string(s.total_chunks - 1));
    s.in_order = index == s.last_index + 1;
    s.last_index = index;
    std::optional<EncodedRange> ahead = take_read_ahead(it->first, index, s.path);
    EncodedRange content = ahead ? std::move(*ahead) : read_range_base64(s.path, index * s.chunk_size, s.chunk_size);
    s.chunks_sent += 1;
    // Member by member into reserved storage: grown storage would copy the chunk's text.
    json chunk = json::object();
    chunk.get_ref<json::object_t&>().reserve(6);
    chunk["success"] = true;
    chunk["session_id"] = id;
    chunk["chunk_index"] = index;
    chunk["chunk_data"] = std::move(content.text);
    chunk["chunk_size"] = static_cast<long long>(content.bytes);
    chunk["is_final"] = index == s.total_chunks - 1;
    return chunk;
  });
}

json finalize_chunked_download(const json& args) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? downloads().find(id.get<std::string>()) : downloads().end();
  if (it == downloads().end()) return fail("Invalid session_id");
  const long long sent = it->second.chunks_sent;
  forget_read_ahead(it->first);
  downloads().erase(it);
  return json{{"success", true}, {"session_id", id}, {"chunks_sent", sent}, {"message", "Download session finalized successfully"}};
}

json cancel_chunked_download(const json& args) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? downloads().find(id.get<std::string>()) : downloads().end();
  if (it == downloads().end()) return fail("Invalid session_id");
  forget_read_ahead(it->first);
  downloads().erase(it);
  return json{{"success", true}, {"session_id", id}, {"message", "Download session cancelled successfully"}};
}

// The file functions block in the file system (a FIFO, a dead network mount, a slow disk), so
// they run off the event loop, which goes on answering pings and signals. They run one at a
// time, in the order the calls came, on one strand of the worker pool: the pieces of an upload
// are appended in call order, and the session tables and the read-ahead slot have one user.
asio::strand<asio::thread_pool::executor_type>& file_strand() {
  static auto strand = asio::make_strand(blocking_pool().get_executor());
  return strand;
}

template <json (*F)(const json&)>
AgentFunction sync() {
  return [](Arguments args) -> awaitable<json> {
    return asio::co_spawn(file_strand(), [args = std::move(args)]() -> awaitable<json> { co_return F(args); },
                          asio::use_awaitable);
  };
}

// The read-ahead follows the reply on the same strand, so the next call finds it done.
void read_ahead_after_reply(const Arguments& args) {
  asio::post(file_strand(), [args] { read_next_chunk_ahead(args); });
}

}  // namespace

void register_filesystem_functions(FunctionRegistry& registry) {
  const std::optional<json> required;
  auto add = [&](const char* name, std::vector<Param> params, const char* doc, AgentFunction fn,
                 std::function<void(const Arguments&)> after_reply = {}) {
    registry.agent_function({name, std::move(params), {"any"}, true, doc, std::move(fn), std::move(after_reply)});
  };
  add("list_directory", {{"path", json(".")}}, R"(
      List the files and directories at a path with their details.

      Args:
          path: the directory to list (default: the agent's working directory).

      Returns:
          path (absolute), files and directories: entries sorted by name, each with name, path,
          size, modified (local ISO 8601 time), permissions (octal, e.g. "644") and type.
          On failure only path and error.
      )", sync<list_directory>());
  add("create_directory", {{"path", required}}, R"(
      Create a directory, with any missing parent directories.

      Args:
          path: the directory to create.

      Returns:
          status ("created", "exists" when anything is already at the path, or "error"),
          path and message.
      )", sync<create_directory>());
  add("remove_path", {{"path", required}}, R"(
      Delete a file, or a directory with everything in it.

      Args:
          path: the file or directory to delete.

      Returns:
          status ("deleted", "not_found" or "error"), path and message.
      )", sync<remove_path>());
  add("upload_file", {{"file_path", required}, {"file_content", required}, {"overwrite", json(false)}}, R"(
      Write a whole file from base64 content, creating missing parent directories.

      Args:
          file_path: where to write the file.
          file_content: the file's bytes as standard base64.
          overwrite: replace an existing file (default false).

      Returns:
          success, path and message with the size written; on failure success false and error.
      )", sync<upload_file>());
  add("download_file", {{"file_path", required}}, R"(
      Read a whole file as base64.

      Args:
          file_path: the file to read.

      Returns:
          success, path, file_content (standard base64) and file_size in bytes;
          on failure success false and error.
      )", sync<download_file>());
  add("rename_file", {{"old_path", required}, {"new_path", required}}, R"(
      Rename or move a file or directory, creating the destination's missing parents.

      Args:
          old_path: the existing file or directory.
          new_path: its new path; must not exist yet.

      Returns:
          success, old_path, new_path and message; on failure success false and error.
      )", sync<rename_file>());
  add("get_file_info", {{"file_path", required}}, R"(
      Describe one file or directory.

      Args:
          file_path: the file or directory to inspect.

      Returns:
          success, path and info: name, path, type ("file" or "directory"), size, modified,
          created (status change time), permissions, and owner_readable, owner_writable,
          owner_executable for the agent's own process. On failure success false and error.
      )", sync<get_file_info>());
  add("delete_file", {{"file_path", required}}, R"(
      Delete a file, or a directory with everything in it (the same as remove_path).

      Args:
          file_path: the file or directory to delete.

      Returns:
          status ("deleted", "not_found" or "error"), path and message.
      )", sync<delete_file>());
  add("start_chunked_upload", {{"file_path", required}, {"total_size", required}, {"overwrite", json(false)}}, R"(
      Open an upload session for a large file sent in pieces.

      Args:
          file_path: where the file goes once the upload is finalised.
          total_size: the announced size in bytes (reported, not enforced).
          overwrite: replace an existing file (default false).

      Returns:
          success, session_id, path and message; on failure success false and error.
      )", sync<start_chunked_upload>());
  add("upload_chunk", {{"session_id", required}, {"chunk_data", required}, {"chunk_index", required}}, R"(
      Append one piece to an upload session. Pieces are stored in the order the calls arrive.

      Args:
          session_id: the upload session.
          chunk_data: the piece's bytes as standard base64.
          chunk_index: the piece's number (echoed only).

      Returns:
          success, session_id, chunk_index, bytes_received (running total) and message;
          on failure success false and error.
      )", sync<upload_chunk>());
  add("finalize_chunked_upload", {{"session_id", required}}, R"(
      Move an uploaded file to its target path and close the session.

      Args:
          session_id: the upload session.

      Returns:
          success, path, file_size and message; on failure success false and error.
      )", sync<finalize_chunked_upload>());
  add("cancel_chunked_upload", {{"session_id", required}}, R"(
      Abandon an upload session and delete what was received.

      Args:
          session_id: the upload session.

      Returns:
          success, session_id and message; on failure success false and error.
      )", sync<cancel_chunked_upload>());
  add("start_chunked_download", {{"file_path", required}, {"chunk_size", json(524288)}}, R"(
      Open a download session that serves a file in pieces.

      Args:
          file_path: the file to download.
          chunk_size: bytes per piece (default 524288, 512 KiB).

      Returns:
          success, session_id, file_size, total_chunks, file_name and chunk_size;
          on failure success false, path and error.
      )", sync<start_chunked_download>());
  add("get_download_chunk", {{"session_id", required}, {"chunk_index", required}}, R"(
      Read one piece of a download; pieces may be fetched in any order and again.

      Args:
          session_id: the download session.
          chunk_index: the piece's number, from 0.

      Returns:
          success, session_id, chunk_index, chunk_data (standard base64), chunk_size (bytes
          read) and is_final; on failure success false and error.
      )", sync<get_download_chunk>(), read_ahead_after_reply);
  add("finalize_chunked_download", {{"session_id", required}}, R"(
      Close a download session.

      Args:
          session_id: the download session.

      Returns:
          success, session_id, chunks_sent and message; on failure success false and error.
      )", sync<finalize_chunked_download>());
  add("cancel_chunked_download", {{"session_id", required}}, R"(
      Abandon a download session.

      Args:
          session_id: the download session.

      Returns:
          success, session_id and message; on failure success false and error.
      )", sync<cancel_chunked_download>());
}

}  // namespace tamber::runtime::functions::core

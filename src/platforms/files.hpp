#pragma once
// The operating system's file operations, as the file functions need them: what a path names,
// whole-file writes that never follow a link planted at the target, removal that never walks
// into a link, moves that never replace what appeared meanwhile, and reads that never wait on
// a FIFO or a device. (POSIX implementation: platforms/posix/files.cpp.)
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamber::platforms::files {

// A failed operation; its text is what the caller answers ("[Errno 2] No such file or
// directory: '/x'" and the like).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The target exists and may not be replaced.
struct Exists : Failure {
  Exists() : Failure("File already exists and overwrite is False") {}
};

// Whether two looks at a path saw the same file, unchanged (device, inode, size, modification
// and change times).
struct Stamp {
  std::uint64_t device = 0, inode = 0;
  long long size = 0;
  long long modified_ns = 0, changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};

struct Status {
  bool is_directory = false;
  bool is_regular = false;
  long long size = 0;
  std::string modified, created;  // local time, ISO 8601 with microseconds when not zero
  unsigned permissions = 0;       // the permission bits (0777)
  Stamp stamp;
};
// What the path names, links followed. Nothing when nothing is there; throws Failure("{reason}:
// '{path}'") when the look itself fails.
std::optional<Status> status(const std::string& path);
// The same, nothing on any failure.
std::optional<Status> try_status(const std::string& path);
// Whether something (a dangling link included) is at the path.
bool exists_no_follow(const std::string& path);

enum class Access { read, write, execute };
bool accessible(const std::string& path, Access access);

// Writes a whole file at path through a new file beside it, flushed to disk and renamed over the
// target: the target is always the old file or the whole new one. A regular file replaced keeps
// its owner and mode, a new file gets new_file_mode(); a link at the target is replaced, never
// followed; a directory, FIFO, device or socket there is refused. Without `overwrite` an
// existing target throws Exists.
void write_file(const std::string& path, bool overwrite, std::string_view bytes);
// Appends to an existing file (not through a link).
void append_file(const std::string& path, std::string_view bytes);
// Creates the directories above the path.
void make_parents(const std::string& path);
// Creates the directory; false when something is already there (a link included).
bool create_directory(const std::string& path);
// Removes what is at the path, a directory with everything in it; a link goes, never the tree
// it points to, also when a directory is swapped for a link on the way.
void remove_tree(const std::string& path);
// Removes a file, quietly.
void remove_file(const std::string& path);
// Moves from → to unless something is at `to` (checked by the system at the moment of the
// move); false when something is.
bool move_no_replace(const std::string& from, const std::string& to);
// A new empty file in `directory` named `prefix` plus a random part.
std::string make_temp_file(const std::string& directory, const std::string& prefix);
// Puts the received file `from` at `target` (moved, or copied into a new file beside the target
// and renamed over it when they are on different file systems; then `from` is removed). Answers
// the size. On failure both files are left as they were.
long long move_into_place(const std::string& from, const std::string& target, bool overwrite);

// Up to `length` bytes from `offset` of a regular file, as base64.
struct EncodedRange {
  std::string text;
  std::size_t bytes = 0;
};
EncodedRange read_base64(const std::string& path, long long offset, long long length);
// The same for reading ahead: nothing unless the file is a regular file untouched for the last
// 50 ms and unchanged while it was read; with the file's stamp.
struct StampedRange {
  EncodedRange content;
  Stamp stamp;
};
std::optional<StampedRange> read_base64_settled(const std::string& path, long long offset, long long length);

}  // namespace tamber::platforms::files

#include "runtime/functions/core/filesystem.hpp"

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

#include "platforms/files.hpp"
#include "support/base64.hpp"
#include "runtime/function_state.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;
namespace files = tamber::platforms::files;

namespace tamber::runtime::functions::core {
namespace {

spdlog::logger& logger() { return log::channel("runtime.functions.core.filesystem"); }

// Absolute against the working directory and lexically normalised, without a trailing slash.
std::string absolute_path(const std::string& path) {
  std::string p = fs::absolute(fs::path(path)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string permissions(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", mode & 0777);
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
    const auto st = files::try_status(full);
    if (!st) continue;
    const bool is_dir = st->is_directory;
    if (!is_dir && !st->is_regular) continue;
    std::string shown = full;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    json record = {{"name", name}, {"path", shown}, {"size", static_cast<std::int64_t>(st->size)},
                   {"modified", st->modified}, {"permissions", permissions(st->permissions)},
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
    const auto st = files::status(path);
    if (!st) return json{{"success", false}, {"error", "Path does not exist"}};
    json info = {{"name", fs::path(path).filename().string()},
                 {"path", path},
                 {"type", st->is_directory ? "directory" : "file"},
                 {"size", static_cast<std::int64_t>(st->size)},
                 {"modified", st->modified},
                 {"created", st->created},
                 {"permissions", permissions(st->permissions)},
                 {"owner_readable", files::accessible(path, files::Access::read)},
                 {"owner_writable", files::accessible(path, files::Access::write)},
                 {"owner_executable", files::accessible(path, files::Access::execute)}};
    return json{{"success", true}, {"path", path}, {"info", std::move(info)}};
  } catch (const std::exception& e) {
    return json{{"success", false}, {"error", e.what()}};
  }
}

// ---- helpers shared by the functions below -------------------------------------------------

using files::Failure;

constexpr const char* EXISTS_NO_OVERWRITE = "File already exists and overwrite is False";

std::string path_arg(const json& args, const char* name) { return absolute_path(string_arg(args, name)); }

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

std::string new_session_id() {
  static boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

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
    if (files::exists_no_follow(path)) return status_answer("exists", path, "Directory already exists");
    files::make_parents(path);
    if (!files::create_directory(path)) return status_answer("exists", path, "Directory already exists");
    return status_answer("created", path, "Directory created successfully");
  } catch (const std::exception& e) {
    return status_answer("error", path, e.what());
  }
}

json remove_at(const json& args, const char* name) {
  std::string path;
  try {
    path = path_arg(args, name);
    if (!files::exists_no_follow(path)) return status_answer("not_found", path, "Path does not exist");
    files::remove_tree(path);  // a link goes, never the tree it points to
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
    if (files::exists_no_follow(path) && !overwrite) throw Failure(EXISTS_NO_OVERWRITE);
    const std::string bytes = decode_content(args, "file_content");
    files::make_parents(path);
    files::write_file(path, overwrite, bytes);
    return json{{"success", true}, {"path", path},
                {"message", "File uploaded successfully, size: " + std::to_string(bytes.size()) + " bytes"}};
  });
}

json download_file(const json& args) {
  return guarded([&] {
    const std::string path = path_arg(args, "file_path");
    const auto st = files::try_status(path);
    if (!st) throw Failure("File does not exist");
    if (!st->is_regular) throw Failure("Path is not a file");
    files::EncodedRange content = files::read_base64(path, 0, st->size);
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
    if (!files::exists_no_follow(from)) throw Failure("Source path does not exist");
    if (files::exists_no_follow(to)) throw Failure("Destination path already exists");
    files::make_parents(to);
    // Nothing that appears at the destination meanwhile (a planted link) is replaced.
    if (!files::move_no_replace(from, to)) throw Failure("Destination path already exists");
    return json{{"success", true}, {"old_path", from}, {"new_path", to}, {"message", "Successfully renamed/moved"}};
  }, paths);
}

// ---- chunked upload -------------------------------------------------------------------------

struct UploadSession {
  std::string target, temp_path;
  long long total_size = 0, bytes_received = 0, chunks_received = 0;
  bool overwrite = false;
};
struct DownloadSession {
  std::string path;
  long long file_size = 0, chunk_size = 0, total_chunks = 0, chunks_sent = 0;
  long long last_index = -1;  // the chunk asked for last
  bool in_order = true;       // ... and it followed the one before
};
struct ReadAhead {
  std::string session_id;
  long long index = -1;
  files::Stamp stamp;
  files::EncodedRange content;
};

}  // namespace

// The upload and download sessions by id, and the one chunk read ahead.
struct FileTransfers::Tables {
  std::map<std::string, UploadSession> uploads;
  std::map<std::string, DownloadSession> downloads;
  std::optional<ReadAhead> read_ahead;
};

FileTransfers::FileTransfers() : tables_(std::make_unique<Tables>()), strand_(asio::make_strand(blocking_pool().get_executor())) {}
FileTransfers::~FileTransfers() = default;

namespace {

using Tables = FileTransfers::Tables;

json start_chunked_upload(const json& args, Tables& t) {
  return guarded([&] {
    const std::string path = path_arg(args, "file_path");
    const long long total = int_arg(args, "total_size");
    const bool overwrite = bool_arg(args, "overwrite");
    if (files::exists_no_follow(path) && !overwrite) throw Failure(EXISTS_NO_OVERWRITE);
    files::make_parents(path);
    const std::string id = new_session_id();
    const std::string temp = files::make_temp_file(temp_directory(), "upload_" + id + "_");
    t.uploads[id] = UploadSession{path, temp, total, 0, 0, overwrite};
    return json{{"success", true}, {"session_id", id}, {"path", path},
                {"message", "Chunked upload session started for " + std::to_string(total) + " bytes"}};
  });
}

json upload_chunk(const json& args, Tables& t) {
  const json id = args.value("session_id", json());
  const json index = args.value("chunk_index", json());
  return guarded([&] {
    auto it = id.is_string() ? t.uploads.find(id.get<std::string>()) : t.uploads.end();
    if (it == t.uploads.end()) throw Failure("Invalid session_id");
    const std::string bytes = decode_content(args, "chunk_data");
    files::append_file(it->second.temp_path, bytes);
    it->second.bytes_received += static_cast<long long>(bytes.size());
    it->second.chunks_received += 1;
    return json{{"success", true}, {"session_id", id}, {"chunk_index", index},
                {"bytes_received", it->second.bytes_received},
                {"message", "Chunk " + (index.is_string() ? index.get<std::string>() : wire::dumps(index)) + " uploaded successfully"}};
  }, json{{"session_id", id}, {"chunk_index", index}});
}

json finalize_chunked_upload(const json& args, Tables& t) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? t.uploads.find(id.get<std::string>()) : t.uploads.end();
  if (it == t.uploads.end()) return fail("Invalid session_id");
  const UploadSession session = it->second;
  // Fewer bytes than announced is a piece lost on the way: the file is not put in place, and
  // what came stays with its session so that the missing piece can still be sent. (More than
  // announced is taken: the size is a report, not a limit.)
  if (session.bytes_received < session.total_size)
    return fail("Upload incomplete: received " + std::to_string(session.bytes_received) + " of " +
                    std::to_string(session.total_size) + " bytes",
                json{{"session_id", id}, {"bytes_received", session.bytes_received}, {"total_size", session.total_size}});
  try {
    const long long size = files::move_into_place(session.temp_path, session.target, session.overwrite);
    t.uploads.erase(it);
    return json{{"success", true}, {"path", session.target}, {"file_size", size},
                {"message", "File uploaded successfully, final size: " + std::to_string(size) + " bytes"}};
  } catch (const std::exception& e) {
    // Nothing is lost: the received file and its session stay, for another finalisation or a
    // cancellation.
    return fail(e.what());
  }
}

json cancel_chunked_upload(const json& args, Tables& t) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? t.uploads.find(id.get<std::string>()) : t.uploads.end();
  if (it == t.uploads.end()) return fail("Invalid session_id");
  files::remove_file(it->second.temp_path);
  t.uploads.erase(it);
  return json{{"success", true}, {"session_id", id}, {"message", "Upload session cancelled successfully"}};
}

// ---- chunked download -----------------------------------------------------------------------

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
// One chunk read ahead at a time for the whole process (ReadAhead, above).
constexpr long long READ_AHEAD_MAX = 4LL << 20;  // larger chunks are not held twice

// The after-reply work of get_download_chunk.
void read_next_chunk_ahead(const json& args, Tables& t) {
  try {
    const json& id = args.at("session_id");
    const auto it = id.is_string() ? t.downloads.find(id.get<std::string>()) : t.downloads.end();
    if (it == t.downloads.end()) return;
    const DownloadSession& s = it->second;
    const long long index = int_arg(args, "chunk_index");
    // Only for a session read in order, and not when a later chunk has been asked for already.
    if (index != s.last_index || !s.in_order || index + 1 >= s.total_chunks || s.chunk_size > READ_AHEAD_MAX) return;
    t.read_ahead.reset();
    auto read = files::read_base64_settled(s.path, (index + 1) * s.chunk_size, s.chunk_size);
    if (!read) return;
    t.read_ahead = ReadAhead{it->first, index + 1, read->stamp, std::move(read->content)};
    logger().debug("Read chunk {} of download {} ahead", index + 1, it->first);
  } catch (const std::exception&) {
    // Reading ahead is only ever a saving: without it the next call reads for itself.
  }
}

// The chunk read ahead for this call, when there is one and the file is as it was read.
std::optional<files::EncodedRange> take_read_ahead(Tables& t, const std::string& session_id, long long index, const std::string& path) {
  auto& slot = t.read_ahead;
  if (!slot || slot->session_id != session_id || slot->index != index) return std::nullopt;
  ReadAhead ahead = std::move(*slot);
  slot.reset();
  const auto now = files::try_status(path);
  if (!now || !(now->stamp == ahead.stamp)) return std::nullopt;
  return std::move(ahead.content);
}

void forget_read_ahead(Tables& t, const std::string& session_id) {
  if (t.read_ahead && t.read_ahead->session_id == session_id) t.read_ahead.reset();
}

json start_chunked_download(const json& args, Tables& t) {
  json path_extra = {{"path", args.value("file_path", json())}};
  return guarded([&] {
    const std::string path = path_arg(args, "file_path");
    path_extra = {{"path", path}};
    const long long chunk_size = int_arg(args, "chunk_size");
    if (chunk_size <= 0) throw Failure("chunk_size must be a positive integer");
    const auto st = files::try_status(path);
    if (!st) throw Failure("File does not exist");
    if (!st->is_regular) throw Failure("Path is not a file");
    const long long size = st->size;
    const long long total = (size + chunk_size - 1) / chunk_size;
    const std::string id = new_session_id();
    t.downloads[id] = DownloadSession{path, size, chunk_size, total, 0};
    return json{{"success", true}, {"session_id", id}, {"file_size", size}, {"total_chunks", total},
                {"file_name", fs::path(path).filename().string()}, {"chunk_size", chunk_size}};
  }, path_extra);
}

json get_download_chunk(const json& args, Tables& t) {
  const json id = args.value("session_id", json());
  return guarded([&] {
    auto it = id.is_string() ? t.downloads.find(id.get<std::string>()) : t.downloads.end();
    if (it == t.downloads.end()) throw Failure("Invalid session_id");
    auto& s = it->second;
    const long long index = int_arg(args, "chunk_index");
    if (index < 0 || index >= s.total_chunks)
      throw Failure("Invalid chunk_index " + std::to_string(index) + ". Valid range: 0-" + std::to_string(s.total_chunks - 1));
    s.in_order = index == s.last_index + 1;
    s.last_index = index;
    std::optional<files::EncodedRange> ahead = take_read_ahead(t, it->first, index, s.path);
    files::EncodedRange content = ahead ? std::move(*ahead) : files::read_base64(s.path, index * s.chunk_size, s.chunk_size);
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

json finalize_chunked_download(const json& args, Tables& t) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? t.downloads.find(id.get<std::string>()) : t.downloads.end();
  if (it == t.downloads.end()) return fail("Invalid session_id");
  const long long sent = it->second.chunks_sent;
  forget_read_ahead(t, it->first);
  t.downloads.erase(it);
  return json{{"success", true}, {"session_id", id}, {"chunks_sent", sent}, {"message", "Download session finalized successfully"}};
}

json cancel_chunked_download(const json& args, Tables& t) {
  const json id = args.value("session_id", json());
  auto it = id.is_string() ? t.downloads.find(id.get<std::string>()) : t.downloads.end();
  if (it == t.downloads.end()) return fail("Invalid session_id");
  forget_read_ahead(t, it->first);
  t.downloads.erase(it);
  return json{{"success", true}, {"session_id", id}, {"message", "Download session cancelled successfully"}};
}

// The file functions block in the file system (a FIFO, a dead network mount, a slow disk), so
// they run off the event loop, which goes on answering pings and signals. They run one at a
// time, in the order the calls came, on the strand of their transfers' state: the pieces of an
// upload are appended in call order, and the session tables and the read-ahead slot have one
// user.
template <typename Work>
awaitable<Answer> on_strand(const std::shared_ptr<FunctionState>& state, Work work) {
  pool_job_added(blocking_pool());
  return asio::co_spawn(
      state->files.strand(),
      [state, work = std::move(work)]() -> awaitable<Answer> {
        PoolJobEnd end{blocking_pool()};
        co_return work();
      },
      asio::use_awaitable);
}

template <json (*F)(const json&)>
AgentFunction sync() {
  return [](Arguments args, CallContext context) -> awaitable<Answer> {
    return on_strand(context.state, [args = std::move(args)] { return F(args); });
  };
}

// The same for a function of the transfer tables.
template <json (*F)(const json&, Tables&)>
AgentFunction transfer() {
  return [](Arguments args, CallContext context) -> awaitable<Answer> {
    FunctionState* state = context.state.get();
    return on_strand(context.state, [args = std::move(args), state] { return F(args, state->files.tables()); });
  };
}

// The read-ahead follows the reply on the same strand, so the next call finds it done.
void read_ahead_after_reply(const Arguments& args, CallContext context) {
  pool_job_added(blocking_pool());
  auto& strand = context.state->files.strand();
  asio::post(strand, [args, state = std::move(context.state)] {
    PoolJobEnd end{blocking_pool()};
    read_next_chunk_ahead(args, state->files.tables());
  });
}

}  // namespace

void register_filesystem_functions(FunctionRegistry& registry) {
  const std::optional<json> required;
  auto add = [&](const char* name, std::vector<Param> params, const char* doc, AgentFunction fn,
                 std::function<void(const Arguments&, CallContext)> after_reply = {}) {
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
      )", transfer<start_chunked_upload>());
  add("upload_chunk", {{"session_id", required}, {"chunk_data", required}, {"chunk_index", required}}, R"(
      Append one piece to an upload session. Pieces are stored in the order the calls arrive.

      Args:
          session_id: the upload session.
          chunk_data: the piece's bytes as standard base64.
          chunk_index: the piece's number (echoed only).

      Returns:
          success, session_id, chunk_index, bytes_received (running total) and message;
          on failure success false and error.
      )", transfer<upload_chunk>());
  add("finalize_chunked_upload", {{"session_id", required}}, R"(
      Move an uploaded file to its target path and close the session.

      Args:
          session_id: the upload session.

      Returns:
          success, path, file_size and message; on failure success false and error. With
          fewer bytes received than total_size the file stays unplaced and the session open
          (bytes_received and total_size tell what is missing).
      )", transfer<finalize_chunked_upload>());
  add("cancel_chunked_upload", {{"session_id", required}}, R"(
      Abandon an upload session and delete what was received.

      Args:
          session_id: the upload session.

      Returns:
          success, session_id and message; on failure success false and error.
      )", transfer<cancel_chunked_upload>());
  add("start_chunked_download", {{"file_path", required}, {"chunk_size", json(524288)}}, R"(
      Open a download session that serves a file in pieces.

      Args:
          file_path: the file to download.
          chunk_size: bytes per piece (default 524288, 512 KiB).

      Returns:
          success, session_id, file_size, total_chunks, file_name and chunk_size;
          on failure success false, path and error.
      )", transfer<start_chunked_download>());
  add("get_download_chunk", {{"session_id", required}, {"chunk_index", required}}, R"(
      Read one piece of a download; pieces may be fetched in any order and again.

      Args:
          session_id: the download session.
          chunk_index: the piece's number, from 0.

      Returns:
          success, session_id, chunk_index, chunk_data (standard base64), chunk_size (bytes
          read) and is_final; on failure success false and error.
      )", transfer<get_download_chunk>(), read_ahead_after_reply);
  add("finalize_chunked_download", {{"session_id", required}}, R"(
      Close a download session.

      Args:
          session_id: the download session.

      Returns:
          success, session_id, chunks_sent and message; on failure success false and error.
      )", transfer<finalize_chunked_download>());
  add("cancel_chunked_download", {{"session_id", required}}, R"(
      Abandon a download session.

      Args:
          session_id: the download session.

      Returns:
          success, session_id and message; on failure success false and error.
      )", transfer<cancel_chunked_download>());
}

}  // namespace tamber::runtime::functions::core

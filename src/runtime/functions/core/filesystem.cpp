#include "runtime/functions/core/filesystem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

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

std::string string_arg(const json& args, const char* name) {
  const json& v = args.at(name);
  if (!v.is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
  return v.get<std::string>();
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

template <json (*F)(const json&)>
AgentFunction sync() {
  return [](Arguments args) -> awaitable<json> { co_return F(args); };
}

}  // namespace

void register_filesystem_functions(FunctionRegistry& registry) {
  registry.agent_function({"list_directory", {{"path", json(".")}}, {"any"}, true, R"(
      List the files and directories at a path.

      Args:
          path: the directory to list (default: the agent's working directory).

      Returns:
          path: the absolute directory path;
          files and directories: entries sorted by name, each with name, path, size,
          modified (ISO 8601 local time), permissions (octal, e.g. "644") and type.
          On failure only path and error.
      )", sync<list_directory>()});
  registry.agent_function({"get_file_info", {{"file_path", std::nullopt}}, {"any"}, true, R"(
      Describe one file or directory.

      Args:
          file_path: the file or directory to inspect.

      Returns:
          success, path and info: name, path, type ("file" or "directory"), size, modified,
          created (status change time), permissions, and owner_readable, owner_writable,
          owner_executable for the agent's own process. On failure success false and error.
      )", sync<get_file_info>()});
}

}  // namespace tamber::runtime::functions::core

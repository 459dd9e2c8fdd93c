#pragma once
#include <optional>
#include <string>

namespace tamber::platforms {

struct VersionInfo {
  std::optional<std::string> version;
  std::optional<std::string> compiler_info;
  std::optional<std::string> commit_hash;
};

// Filled once from the built-in version.toml (commit hash from git when the file has none).
const VersionInfo& version_info();
void print_startup_info();

}  // namespace tamber::platforms

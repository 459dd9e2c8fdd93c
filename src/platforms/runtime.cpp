#include "platforms/runtime.hpp"

#include <mutex>

#include <toml++/toml.h>

#include "generated/version_resource.hpp"
#include "support/log.hpp"
#include "platforms/process.hpp"

namespace tamber::platforms {
namespace {

spdlog::logger& logger() { return log::channel("platforms.runtime"); }

std::optional<std::string> string_key(const toml::table& table, const char* key) {
  if (auto value = table[key].value<std::string>()) return *value;
  return std::nullopt;
}

VersionInfo load() {
  VersionInfo info;
  toml::table doc;
  try {
    doc = toml::parse(resources::VERSION_TOML);
  } catch (const std::exception&) {
  }
  const toml::table* agent = doc["agent"].as_table();
  if (!agent) {
    logger().debug("Version info not available.");
    return info;
  }
  info.version = string_key(*agent, "version");
  info.compiler_info = string_key(*agent, "compiler_info");
  info.commit_hash = string_key(*agent, "commit_hash");
  if (!info.commit_hash) {
    try {
      auto done = subprocess::run({"git", "rev-parse", "--short", "HEAD"}, {.timeout = std::chrono::seconds(5)});
      std::string out = done.out;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
      if (done.exit_code == 0 && !out.empty()) info.commit_hash = out;
    } catch (const std::exception&) {
    }
  }
  return info;
}

}  // namespace

const VersionInfo& version_info() {
  static const VersionInfo info = load();
  return info;
}

void print_startup_info() {
  const auto& info = version_info();
  logger().info("Tamberline agent starting...");
  const std::string version = info.version.value_or("None");
  logger().info("Agent version: {}", version == "0.0.0.0" ? "Development" : version);
  if (info.compiler_info) logger().info("Compiler info: {}", *info.compiler_info);
  if (info.commit_hash) logger().info("Commit hash: {}", *info.commit_hash);
  logger().debug("C++ standard library: {}", __VERSION__);
#if defined(__clang__)
  logger().debug("Compiler: clang {}", __clang_version__);
#elif defined(__GNUC__)
  logger().debug("Compiler: GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
  logger().debug("Language standard: C++ {}", __cplusplus);
  logger().debug("Build: {}", __DATE__);
}

}  // namespace tamber::platforms

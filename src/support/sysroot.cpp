#include "support/sysroot.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

namespace tamber::sysroot {
namespace {
std::mutex mutex;
std::string root;
}  // namespace

void set_root(std::string value) {
  std::lock_guard lock(mutex);
  while (!value.empty() && value.back() == '/') value.pop_back();
  root = std::move(value);
}

std::string path(std::string_view absolute) {
  std::lock_guard lock(mutex);
  return root + std::string(absolute);
}

std::optional<std::string> read_file(std::string_view absolute) {
  std::ifstream in(path(absolute), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace tamber::sysroot

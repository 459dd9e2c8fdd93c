#pragma once
// System files (/proc, /etc/os-release, ...) are read through a root prefix, so tests can
// point the agent at a fixture tree instead of the machine it runs on.
#include <optional>
#include <string>
#include <string_view>

namespace tamber::sysroot {

void set_root(std::string root);  // "" means the real root
std::string path(std::string_view absolute);
std::optional<std::string> read_file(std::string_view absolute);

}  // namespace tamber::sysroot

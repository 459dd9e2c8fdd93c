// Fuzz target: the configuration and distribution readers (TOML, base64, UTF-8).
#include <cstddef>
#include <cstdint>
#include <string>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    json doc = config::parse_toml(text);
    if (auto it = doc.find("distribution"); it != doc.end() && it->is_object())
      for (auto v = it->begin(); v != it->end(); ++v)
        if (v->is_string()) {
          try {
            (void)config::decode_distribution_value(v->get<std::string>());
          } catch (const config::ConfigError&) {
          }
        }
    // What is written reads back as what writes the same text (NaN is not equal to itself, so
    // the texts are compared, not the documents).
    const std::string written = config::to_toml(doc);
    if (config::to_toml(config::parse_toml(written)) != written) __builtin_trap();
  } catch (const config::ConfigError&) {
  }
  try {
    (void)config::decode_distribution_value(text);
  } catch (const config::ConfigError&) {
  }
  return 0;
}

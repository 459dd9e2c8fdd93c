#pragma once
// The agent's three small files: distribution.toml (from the installer), config.toml or
// config.json (the agent token and server addresses), and the built-in version.toml.
#include <optional>
#include <stdexcept>
#include <string>

#include "support/wire_json.hpp"

namespace tamber::config {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The directory named by CONFIG_DIR, or "" (the working directory) when unset or empty.
std::string config_dir();

std::optional<json> load();
std::optional<json> load_distribution_config();
void save(const json& values);
void delete_config();
void delete_distribution_config();

// The file the last load() read (or the next save() writes); for tests and messages.
std::optional<std::string> current_config_file();
void reset_current_config_file();

// TOML text <-> document, for the readers above and for tests.
json parse_toml(const std::string& text);
std::string to_toml(const json& document);
// Decodes one stored distribution value: base64 text with any trailing '*' removed.
std::string decode_distribution_value(const std::string& stored);

}  // namespace tamber::config

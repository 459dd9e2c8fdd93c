#include "config.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <toml++/toml.h>

#include "platforms/host.hpp"
#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace tamber::config {
namespace {

std::mutex current_mutex;
std::optional<std::string> current_file;

std::string in_dir(const std::string& name) {
  const std::string dir = config_dir();
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("Cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json from_toml_node(const toml::node& node) {
  if (auto t = node.as_table()) {
    json obj = json::object();
    for (auto&& [k, v] : *t) obj[std::string(k.str())] = from_toml_node(v);
    return obj;
  }
  if (auto a = node.as_array()) {
    json arr = json::array();
    for (auto&& v : *a) arr.push_back(from_toml_node(v));
    return arr;
  }
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return i->get();
  if (auto f = node.as_floating_point()) return f->get();
  if (auto b = node.as_boolean()) return b->get();
  std::ostringstream text;  // dates and times keep their TOML spelling
  if (auto d = node.as_date()) text << d->get();
  else if (auto t = node.as_time()) text << t->get();
  else if (auto dt = node.as_date_time()) text << dt->get();
  return text.str();
}

void insert_toml(toml::table& table, const std::string& key, const json& value);

toml::array to_toml_array(const json& value) {
  toml::array arr;
  for (const auto& item : value) {
    if (item.is_object()) {
      toml::table t;
      for (auto it = item.begin(); it != item.end(); ++it) insert_toml(t, it.key(), it.value());
      arr.push_back(std::move(t));
    } else if (item.is_array()) arr.push_back(to_toml_array(item));
    else if (item.is_string()) arr.push_back(item.get<std::string>());
    else if (item.is_boolean()) arr.push_back(item.get<bool>());
    else if (item.is_number_float()) arr.push_back(item.get<double>());
    else if (item.is_number()) arr.push_back(item.get<std::int64_t>());
  }
  return arr;
}

void insert_toml(toml::table& table, const std::string& key, const json& value) {
  if (value.is_object()) {
    toml::table t;
    for (auto it = value.begin(); it != value.end(); ++it) insert_toml(t, it.key(), it.value());
    table.insert_or_assign(key, std::move(t));
  } else if (value.is_array()) table.insert_or_assign(key, to_toml_array(value));
  else if (value.is_string()) table.insert_or_assign(key, value.get<std::string>());
  else if (value.is_boolean()) table.insert_or_assign(key, value.get<bool>());
  else if (value.is_number_float()) table.insert_or_assign(key, value.get<double>());
  else if (value.is_number()) table.insert_or_assign(key, value.get<std::int64_t>());
  // TOML has no null: such keys are left out.
}

void delete_file(const std::string& name) {
  std::error_code ec;
  fs::remove(in_dir(name), ec);
  if (ec) throw ConfigError("Failed to delete " + name + ": " + ec.message());
}

}  // namespace

std::string config_dir() {
  const char* dir = ::getenv("CONFIG_DIR");
  return dir ? dir : "";
}

json parse_toml(const std::string& text) {
  try {
    return from_toml_node(toml::parse(text));
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    throw ConfigError(msg.str());
  }
}

std::string to_toml(const json& document) {
  if (!document.is_object()) throw ConfigError("A configuration document must be a table");
  toml::table root;
  for (auto it = document.begin(); it != document.end(); ++it) insert_toml(root, it.key(), it.value());
  std::ostringstream out;
  out << root << "\n";
  return out.str();
}

std::optional<json> load() {
  std::string path = in_dir("config.toml");
  bool is_toml = true;
  if (!is_regular(path)) {
    path = in_dir("config.json");
    is_toml = false;
    if (!is_regular(path)) return std::nullopt;
  }
  const std::string text = read_text(path);
  json doc;
  if (is_toml) {
    try {
      doc = parse_toml(text);
    } catch (const ConfigError& e) {
      throw ConfigError("Invalid " + path + ": " + e.what());
    }
  } else {
    auto parsed = wire::parse(text);
    if (!parsed) throw ConfigError("Invalid " + path + ": not valid JSON");
    doc = std::move(*parsed);
  }
  std::lock_guard lock(current_mutex);
  current_file = path;
  return doc;
}

std::string decode_distribution_value(const std::string& stored) {
  std::string text = stored;
  while (!text.empty() && text.back() == '*') text.pop_back();
  auto decoded = base64::decode(text);
  if (!decoded) throw ConfigError("Invalid base64 value in distribution.toml");
  if (!utf8::valid(*decoded)) throw ConfigError("Distribution value is not valid UTF-8");
  return *decoded;
}

std::optional<json> load_distribution_config() {
  const std::string path = in_dir("distribution.toml");
  if (!is_regular(path)) return std::nullopt;
  json doc;
  try {
    doc = parse_toml(read_text(path));
  } catch (const ConfigError& e) {
    throw ConfigError("Invalid " + path + ": " + e.what());
  }
  if (doc.empty()) return std::nullopt;
  if (auto it = doc.find("distribution"); it != doc.end() && it->is_object()) {
    for (const char* key : {"registration_token", "registration_url", "connection_url"}) {
      auto v = it->find(key);
      if (v == it->end() || !v->is_string() || v->get_ref<const std::string&>().empty()) continue;
      *v = decode_distribution_value(v->get<std::string>());
    }
  }
  return doc;
}

void save(const json& values) {
  if (!values.is_object()) throw ConfigError("A configuration document must be a table");
  std::string path;
  {
    std::lock_guard lock(current_mutex);
    if (!current_file) current_file = in_dir("config.toml");
    path = *current_file;
  }
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw ConfigError("Cannot create " + parent.string() + ": " + ec.message());
  }
  const std::string text = path.ends_with(".toml") ? to_toml(values) : values.dump(2) + "\n";
  // One save at a time (the token refresh thread saves too), each through a temporary file of
  // its own: two saves never write into one file, and the last one to rename wins whole.
  static std::mutex save_mutex;
  std::lock_guard saving(save_mutex);
  try {
    platforms::replace_private_file(path, text);
  } catch (const std::runtime_error& e) {
    throw ConfigError(e.what());
  }
}

void delete_config() { delete_file("config.toml"); }
void delete_distribution_config() { delete_file("distribution.toml"); }

std::optional<std::string> current_config_file() {
  std::lock_guard lock(current_mutex);
  return current_file;
}

void reset_current_config_file() {
  std::lock_guard lock(current_mutex);
  current_file.reset();
}

}  // namespace tamber::config

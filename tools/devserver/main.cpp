// tamberline-devserver: a small, real management server for development, demos and tests.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "server.hpp"
#include "support/base64.hpp"
#include "platforms/memory.hpp"

namespace {

std::string from_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::set<std::string> split_tokens(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  std::string t;
  while (std::getline(in, t, ','))
    if (!t.empty()) out.insert(t);
  return out;
}

// Writes a file readable by its owner only, never through a link put at its name.
bool write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "cannot write " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) std::cerr << "cannot write " << path << ": " << std::strerror(errno) << "\n";
  return ok;
}

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  for (unsigned char b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

// Writes distribution.toml for a new agent: the installer's side of registration.
int provision(const std::string& out_dir, const std::string& server, const std::string& token) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string ws = base;
  if (ws.rfind("https://", 0) == 0) ws = "wss://" + ws.substr(8);
  else if (ws.rfind("http://", 0) == 0) ws = "ws://" + ws.substr(7);
  else {
    std::cerr << "provision: --server must start with http:// or https://\n";
    return 2;
  }
  std::filesystem::create_directories(out_dir);
  const std::string path = out_dir + "/distribution.toml";
  const std::string text = "[distribution]\nregistration_token = \"" + tamber::base64::encode(token) + "\"\n" +
                           "registration_url = \"" + tamber::base64::encode(base + "/api/agenttoken") + "\"\n" +
                           "connection_url = \"" + tamber::base64::encode(ws + "/ws") + "\"\n";
  if (!write_private(path, text)) return 1;
  std::cout << "wrote " << path << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tamber::memory::keep_large_buffers();
  CLI::App app("Tamberline development management server", "tamberline-devserver");
  app.require_subcommand(0, 1);
  tamber::devserver::Settings s;
  std::vector<std::string> tokens;
  std::string settings_text, port_text;
  app.add_option("--host", s.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", s.port, "Port to listen on (0: any free port)")->capture_default_str();
  app.add_option("--port-file", s.port_file, "Write the port that was bound to this file");
  app.add_option("--cert", s.cert_file, "TLS certificate chain (PEM); with --key serves HTTPS and WSS");
  app.add_option("--key", s.key_file, "TLS private key (PEM)");
  app.add_option("--secret", s.secret, "Token signing secret (or TAMBERLINE_DEVSERVER_SECRET)");
  app.add_option("--registration-token", tokens,
                 "A registration token the server accepts; repeatable (or TAMBERLINE_DEVSERVER_REGISTRATION_TOKENS, comma-separated)");
  app.add_option("--control-token", s.control_token,
                 "Bearer token required by /control (or TAMBERLINE_DEVSERVER_CONTROL_TOKEN); without either one is made "
                 "at random and written to --control-token-file");
  std::string token_file;
  if (const char* home = std::getenv("HOME"); home && *home) token_file = std::string(home) + "/.tamberline-devserver-control-token";
  app.add_option("--control-token-file", token_file, "Where a control token made at random is written (owner only)")
      ->capture_default_str();
  app.add_option("--settings", settings_text, "configuration_settings sent with every \"registered\" (JSON object)");
  app.add_option("--record", s.record_file, "Append every agent message to this JSON-lines file");
  app.add_option("--files", s.files_dir, "Serve this directory under /files/ (update packages)");
  std::string console_dir = TAMBERLINE_CONSOLE_DIR;
  app.add_option("--console", console_dir, "The browser console's pages, served under /console/ (\"\" for none)")
      ->capture_default_str();
  bool no_deflate = false;
  app.add_flag("--no-deflate", no_deflate, "Refuse permessage-deflate (compare transfer speed without compression)");
  app.add_flag("--forget-answered", s.forget_answered,
               "Keep no record of replies (and their chunks) that a control request waited for: long transfers then "
               "cost no memory");
  app.add_option("--token-lifetime", s.token_lifetime, "Agent token lifetime in seconds")->capture_default_str();
  app.add_option("--console-idle", s.console_idle_seconds, "Seconds a console login may go unused before it ends")
      ->capture_default_str();
  app.add_option("--console-lifetime", s.console_lifetime_seconds, "Seconds a console login lasts at most")
      ->capture_default_str();

  auto* prov = app.add_subcommand("provision", "Write distribution.toml for a new agent");
  std::string out_dir, server, reg_token;
  prov->add_option("--out", out_dir, "Configuration directory of the agent")->required();
  prov->add_option("--server", server, "Server address, e.g. http://127.0.0.1:8765")->required();
  prov->add_option("--registration-token", reg_token, "Registration token (or TAMBERLINE_DEVSERVER_REGISTRATION_TOKENS)");
  CLI11_PARSE(app, argc, argv);

  if (prov->parsed()) {
    if (reg_token.empty()) {
      auto env = split_tokens(from_env("TAMBERLINE_DEVSERVER_REGISTRATION_TOKENS"));
      if (!env.empty()) reg_token = *env.begin();
    }
    if (reg_token.empty()) {
      std::cerr << "provision: a registration token is required\n";
      return 2;
    }
    return provision(out_dir, server, reg_token);
  }
  s.deflate = !no_deflate;
  if (!console_dir.empty()) s.console_dir = console_dir;
  if (s.secret.empty()) s.secret = from_env("TAMBERLINE_DEVSERVER_SECRET");
  if (s.secret.empty()) {
    std::cerr << "tamberline-devserver: a signing secret is required (--secret or TAMBERLINE_DEVSERVER_SECRET)\n";
    return 2;
  }
  for (auto& t : tokens) s.registration_tokens.insert(t);
  for (auto& t : split_tokens(from_env("TAMBERLINE_DEVSERVER_REGISTRATION_TOKENS"))) s.registration_tokens.insert(t);
  if (!s.control_token) {
    auto ct = from_env("TAMBERLINE_DEVSERVER_CONTROL_TOKEN");
    if (!ct.empty()) s.control_token = ct;
  }
  if (s.control_token && s.control_token->empty()) {
    std::cerr << "tamberline-devserver: the control token must not be empty\n";
    return 2;
  }
  if (!s.control_token) {
    // The control API runs code on every connected agent: it is never open.
    if (token_file.empty()) {
      std::cerr << "tamberline-devserver: no control token and nowhere to write one (--control-token-file)\n";
      return 2;
    }
    s.control_token = random_token();
    if (!write_private(token_file, *s.control_token + "\n")) return 1;
    std::cout << "control token (also in " << token_file << "): " << *s.control_token << std::endl;
  }
  if (!settings_text.empty()) {
    auto parsed = tamber::wire::parse(settings_text);
    if (!parsed || !parsed->is_object()) {
      std::cerr << "tamberline-devserver: --settings must be a JSON object\n";
      return 2;
    }
    s.configuration_settings = *parsed;
  }
  if (s.cert_file.has_value() != s.key_file.has_value()) {
    std::cerr << "tamberline-devserver: --cert and --key go together\n";
    return 2;
  }
  try {
    return tamber::devserver::serve(s);
  } catch (const std::exception& e) {
    std::cerr << "tamberline-devserver: " << e.what() << "\n";
    return 1;
  }
}

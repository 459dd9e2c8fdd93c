// Finds and opens the WebRTC module: named by TAMBERLINE_WEBRTC_MODULE, else beside the
// executable (a build tree), else in ../lib/tamberline-agent/ from it (the package).
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platforms/webrtc_peer.hpp"

namespace tamber::platforms::webrtc {
namespace {

constexpr const char* MODULE_NAME = "libtamberline-webrtc.so";

std::vector<std::string> candidates() {
  std::vector<std::string> paths;
  if (const char* named = std::getenv("TAMBERLINE_WEBRTC_MODULE"); named && *named) {
    paths.emplace_back(named);
    return paths;
  }
  char buffer[PATH_MAX];
  const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    const std::filesystem::path dir = std::filesystem::path(std::string(buffer, n)).parent_path();
    paths.push_back((dir / MODULE_NAME).string());
    paths.push_back((dir.parent_path() / "lib" / "tamberline-agent" / MODULE_NAME).string());
  }
  return paths;
}

PeerFactory* load(std::string& why) {
  for (const auto& path : candidates()) {
    if (!std::filesystem::exists(path)) {
      why += path + ": not there; ";
      continue;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      why += path + ": " + ::dlerror() + "; ";
      continue;
    }
    using Entry = PeerFactory* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "tamberline_webrtc_factory"));
    if (!entry) {
      why += path + ": no entry point; ";
      continue;
    }
    try {
      if (auto* factory = entry()) return factory;
      why += path + ": the media framework could not start; ";
    } catch (const std::exception& e) {
      why += path + ": " + e.what() + "; ";
    }
  }
  return nullptr;
}

}  // namespace

PeerFactory& peer_factory() {
  static std::mutex lock;
  static PeerFactory* factory = nullptr;
  static std::string why;
  std::lock_guard guard(lock);
  if (!factory && why.empty()) {
    factory = load(why);
    if (!factory && why.empty()) why = "no module found";
  }
  if (!factory) throw PeerError("remote control is not available: " + why);
  return *factory;
}

}  // namespace tamber::platforms::webrtc

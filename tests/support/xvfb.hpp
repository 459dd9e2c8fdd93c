#pragma once
// An Xvfb of the test's own on a free display number, ended with it.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platforms/process.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "support/user_session.hpp"

namespace tamber::testing {

class XvfbServer {
 public:
  // `first` is where the search for a free number starts (tests running at once pick apart).
  XvfbServer(int first, const std::string& screen) : number_(first + ::getpid() % 200) {
    while (std::filesystem::exists(socket())) ++number_;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{*subprocess::which("Xvfb"), name(), "-screen", "0", screen, "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir_ / "xvfb.log");
    ready_ = eventually([&] { return std::filesystem::exists(socket()); }, std::chrono::seconds(10));
  }
  ~XvfbServer() {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(5));
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  std::string name() const { return ":" + std::to_string(number_); }
  bool ready() const { return ready_; }
  std::string log() const { return process_->log(); }

 private:
  std::string socket() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }
  TempDir dir_;
  int number_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace tamber::testing

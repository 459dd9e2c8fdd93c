#pragma once
// A 1920x1080 Xvfb of the benchmark's own, made the process's DISPLAY; ended with it.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "platforms/process.hpp"

namespace tamber::bench {

class Xvfb {
 public:
  explicit Xvfb(int first_number) {
    const auto program = subprocess::which("Xvfb");
    if (!program) throw std::runtime_error("this benchmark needs Xvfb");
    int number = first_number + ::getpid() % 300;
    while (std::filesystem::exists(socket_of(number))) ++number;
    name_ = ":" + std::to_string(number);
    subprocess::Options quiet;
    quiet.capture = false;
    pid_ = subprocess::spawn_detached({*program, name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, quiet);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_of(number)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::setenv("DISPLAY", name_.c_str(), 1);
  }
  ~Xvfb() { ::kill(pid_, SIGTERM); }
  const std::string& name() const { return name_; }

 private:
  static std::string socket_of(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
  std::string name_;
  int pid_ = -1;
};

}  // namespace tamber::bench

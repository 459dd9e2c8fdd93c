// A Wayland session's screen, through the compositor's tools: `grim` takes the pictures (each
// run limited to 2 s) and `hyprctl` lists the outputs where that compositor runs (else one
// 1920x1080 monitor stands for them). Pictures come as binary PPM, turned into BGRx once: no
// image codec on the way.
#include "platforms/linux/wayland_capture.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platforms/process.hpp"
#include "support/log.hpp"

namespace tamber::platforms::capture {
namespace {

spdlog::logger& logger() { return log::channel("platforms.linux.wayland_capture"); }

constexpr auto TOOL_LIMIT = std::chrono::seconds(2);

subprocess::Options limited() {
  subprocess::Options options;
  options.timeout = TOOL_LIMIT;
  return options;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Skips white space and comments of a PPM header.
void skip_blank(std::string_view data, std::size_t& at) {
  while (at < data.size()) {
    if (std::isspace(static_cast<unsigned char>(data[at]))) {
      ++at;
    } else if (data[at] == '#') {
      while (at < data.size() && data[at] != '\n') ++at;
    } else {
      break;
    }
  }
}

int header_number(std::string_view data, std::size_t& at) {
  skip_blank(data, at);
  long value = 0;
  const std::size_t start = at;
  while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])) && at - start < 7)
    value = value * 10 + (data[at++] - '0');
  if (at == start) throw CaptureUnavailable("Screen capture failed: grim printed no PPM picture");
  return static_cast<int>(value);
}

class WaylandCapture final : public ScreenCapture {
 public:
  std::vector<Monitor> get_monitors() override {
    std::vector<Monitor> found;
    std::vector<std::string> outputs_named;
    try {
      const auto listed = subprocess::run({"hyprctl", "monitors", "-j"}, limited());
      const auto outputs = listed.exit_code == 0 ? wire::parse(listed.out) : std::nullopt;
      if (outputs && outputs->is_array()) {
        int index = 0;
        for (const auto& output : *outputs) {
          if (!output.is_object()) continue;
          Monitor m;
          m.index = ++index;
          const json name = output.value("name", json());
          outputs_named.push_back(name.is_string() ? name.get<std::string>() : "");
          m.name = name.is_string() ? name.get<std::string>() : "Monitor " + std::to_string(index);
          m.primary = output.value("focused", json(false)) == json(true);
          m.width = output.value("width", json(1920)).is_number_integer() ? output.value("width", 1920) : 1920;
          m.height = output.value("height", json(1080)).is_number_integer() ? output.value("height", 1080) : 1080;
          m.left = output.value("x", json(0)).is_number_integer() ? output.value("x", 0) : 0;
          m.top = output.value("y", json(0)).is_number_integer() ? output.value("y", 0) : 0;
          found.push_back(std::move(m));
        }
      }
    } catch (const std::exception& e) {
      logger().debug("hyprctl not available or failed: {}", e.what());
    }
    if (found.empty()) {
      logger().debug("hyprctl not available or failed, using fallback monitor detection");
      found.push_back(Monitor{1, "Monitor 1", true, 1920, 1080, 0, 0});
      outputs_named = {""};
    }
    if (current_ == 0) {
      current_ = found.front().index;
      for (const auto& m : found)
        if (m.primary) {
          current_ = m.index;
          break;
        }
    }
    std::lock_guard guard(lock_);
    monitors_ = found;
    outputs_ = std::move(outputs_named);
    return found;
  }

  Frame grab(const Selector& selector) override {
    std::vector<Monitor> monitors;
    std::vector<std::string> outputs;
    {
      std::lock_guard guard(lock_);
      monitors = monitors_;
      outputs = outputs_;
    }
    if (monitors.empty()) {
      monitors = get_monitors();
      std::lock_guard guard(lock_);
      outputs = outputs_;
    }
    std::vector<std::string> argv = {"grim"};
    int left = 0, top = 0;
    if (!selector.all) {
      const int index = resolve_index(selector, current_.load(), static_cast<int>(monitors.size()));
      const auto& m = monitors[static_cast<std::size_t>(index - 1)];
      const auto& output = outputs[static_cast<std::size_t>(index - 1)];
      // Without an output's name (the fallback record) the whole screen is taken.
      if (!output.empty()) {
        argv.insert(argv.end(), {"-o", output});
        left = m.left;
        top = m.top;
      }
    }
    argv.insert(argv.end(), {"-t", "ppm", "-"});
    subprocess::Completed taken;
    try {
      taken = subprocess::run(argv, limited());
    } catch (const subprocess::TimeoutExpired&) {
      throw CaptureUnavailable("Screen capture timed out");
    } catch (const std::exception& e) {
      throw CaptureUnavailable(std::string("Screen capture failed: ") + e.what());
    }
    if (taken.exit_code != 0) {
      logger().error("grim failed: {}", taken.err);
      throw CaptureUnavailable("Screen capture failed: " + taken.err);
    }
    return decode(taken.out, left, top);
  }

 private:
  // Binary PPM (P6, 8 bits a channel) into this capture's BGRx buffer, kept until the next grab.
  Frame decode(const std::string& ppm, int left, int top) {
    const std::string_view data(ppm);
    if (!data.starts_with("P6")) throw CaptureUnavailable("Screen capture failed: grim printed no PPM picture");
    std::size_t at = 2;
    const int width = header_number(data, at), height = header_number(data, at), maxval = header_number(data, at);
    ++at;  // the one white-space byte before the pixels
    if (width <= 0 || height <= 0 || maxval != 255 || data.size() < at + std::size_t(width) * height * 3)
      throw CaptureUnavailable("Screen capture failed: a PPM picture of an unexpected form");
    pixels_.resize(std::size_t(width) * height * 4);
    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data() + at);
    auto* out = pixels_.data();
    for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i, in += 3, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 0;
    }
    return Frame{width, height, width * 4, pixels_.data(), left, top};
  }

  std::mutex lock_;
  std::vector<Monitor> monitors_;     // under lock_
  std::vector<std::string> outputs_;  // under lock_: each monitor's output name, or empty
  std::vector<std::uint8_t> pixels_;
};

}  // namespace

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type && lower(type) == "wayland") || (display && *display);
}

std::unique_ptr<ScreenCapture> open_wayland_capture() {
  try {
    const auto probe = subprocess::run({"grim", "-h"}, limited());
    if (probe.exit_code != 0 && probe.exit_code != 1) throw CaptureUnavailable("grim returned unexpected exit code");
    logger().debug("grim is available");
  } catch (const CaptureUnavailable&) {
    throw;
  } catch (const std::exception&) {
    logger().error("grim is not available - Wayland screen capture will not work");
    throw CaptureUnavailable("grim is required for Wayland screen capture");
  }
  try {
    subprocess::run({"slurp", "-h"}, limited());
  } catch (const std::exception&) {
    logger().warn("slurp is not available - region selection will not work");
  }
  logger().info("Wayland screen capture initialized");
  return std::make_unique<WaylandCapture>();
}

}  // namespace tamber::platforms::capture

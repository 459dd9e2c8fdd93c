#pragma once
// Headless Chromium as a remote-control operator would run it: one page, driven over the
// DevTools protocol (JavaScript evaluated in the page, promises awaited, values returned as JSON).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_json.hpp"

namespace tamber::testing {

class Browser {
 public:
  // Throws when Chromium is missing or does not come up.
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The value of the expression (awaited when it is a promise); throws with the page's error.
  json evaluate(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30));
  int pid() const;
  std::string log() const;
  static std::optional<std::string> program();

 private:
  struct Link;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<Link> link_;
  int next_id_ = 0;
};

}  // namespace tamber::testing

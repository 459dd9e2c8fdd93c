#pragma once
// The fake LAN of tests/e2e/fixtures/fake_lan.sh: namespaces, links and the device servers,
// made and removed by the test (or benchmark) that uses it.
#include <memory>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace tamber::testing {

class FakeLan {
 public:
  // Empty when this machine cannot make network namespaces (not root, no `ip`): the reason.
  static std::string unavailable();

  explicit FakeLan(const TempDir& dir);
  ~FakeLan();
  FakeLan(const FakeLan&) = delete;
  FakeLan& operator=(const FakeLan&) = delete;

  const std::string& name() const { return name_; }
  std::string scan_namespace() const { return name_ + "-scan"; }
  // Starts lan_device.py in device n's namespace with the given listener specs and waits
  // until it listens.
  void serve(int device, const std::vector<std::string>& specs);

 private:
  const TempDir& dir_;
  std::string name_;
  std::vector<std::unique_ptr<ChildProcess>> servers_;
};

// The calling thread, and every process it starts, live in the named network namespace until
// this goes (other threads of the process stay where they are).
class InNetworkNamespace {
 public:
  explicit InNetworkNamespace(const std::string& name);
  ~InNetworkNamespace();
  InNetworkNamespace(const InNetworkNamespace&) = delete;
  InNetworkNamespace& operator=(const InNetworkNamespace&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace tamber::testing

#pragma once
// A fake Kubernetes API server (tests/e2e/fixtures/k8s_api.py over HTTPS with the test CA and
// a bearer token) serving objects the test builds, and the kubeconfig that reaches it.
#include <memory>
#include <string>

#include "support/harness.hpp"

namespace tamber::testing {

// API documents by path: list documents collect their items.
struct FakeCluster {
  json documents = json::object();

  // Adds an object to the list document at path (made on first use).
  void add(const std::string& path, json object);
  void set(const std::string& path, json document) { documents[path] = std::move(document); }
  void forbid(const std::string& path);

  // A small shop: every kind, with the references between them (see fake_k8s.cpp).
  static FakeCluster shop(bool with_gateway_api = true);
  // N namespaces with pods, services and config maps spread over them (for benchmarks). The
  // pods are small (about 330 bytes each) unless full_pods: then each is a pod as a cluster
  // lists it (full_pod).
  static FakeCluster synthetic(int namespaces, int pods, int services, int configmaps, bool full_pods = false);
};

// An object with the metadata every object has.
json k8s_object(const std::string& uid, const std::string& name, const std::string& ns = "", json labels = nullptr);

// Pod number i of a deployment, with all that a cluster's list gives of it: managed fields,
// probes, environment, tolerations, container statuses (about 5.5 KB of JSON). Its labels
// include app: app, and it mounts config map config_map.
json full_pod(int i, const std::string& ns, const std::string& app, const std::string& config_map);

class FakeApiServer {
 public:
  FakeApiServer(const TempDir& dir, const FakeCluster& cluster);
  // A kubeconfig with inline credentials for this server.
  std::string kubeconfig() const;
  std::string requests() const;  // the paths requested so far, one per line

 private:
  std::string dir_;
  TestCa ca_;
  std::string port_file_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

inline constexpr const char* FAKE_K8S_TOKEN = "test-token-4f7a";

}  // namespace tamber::testing

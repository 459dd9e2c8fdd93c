#pragma once
// The Kubernetes inventory of one cluster: twenty kinds listed at once, each object turned into
// its record, the dependencies between them mapped, and the cluster's version. One object
// serves one request; every call blocks and belongs on a worker thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "k8s_shared/k8s_client.hpp"

namespace tamber::k8s_shared {

// The resource type keys of the inventory, in their order.
extern const char* const RESOURCE_KEYS[21];

// The raw data that the dependency mapping reads: the config maps' and secrets' documents as
// their lists returned them (held in memory for one discovery only, never logged or sent).
struct ConfigSources {
  json configmaps = json::array();
  json secrets = json::array();
};

class K8sDiscoveryService {
 public:
  // With a kubeconfig text (parsed in memory), else the in-cluster configuration. Throws when
  // the set-up fails (a refused kubeconfig included).
  explicit K8sDiscoveryService(std::optional<std::string> kubeconfig);
  // For tests: a client made elsewhere.
  explicit K8sDiscoveryService(K8sClient client);

  json discover_all_resources();
  json map_dependencies(const json& resources) const;
  void cleanup();

 private:
  // Lists a kind in pages (limit and continue), handing each page's items over as it arrives:
  // a cluster's worth of raw objects is never held at once.
  void each_page(const std::string& path, const std::function<void(json& items)>& page) const;
  std::unique_ptr<K8sClient> client_;
  ConfigSources sources_;
};

// The dependency mapping on its own (the records of every key present), over the given
// config map and secret documents.
json map_k8s_dependencies(const json& resources, const ConfigSources& sources);

// Whether a secret key looks like plain configuration, and whether a value looks encoded.
bool is_safe_config_key(const std::string& key);
bool looks_like_encoded_data(const std::string& value);

}  // namespace tamber::k8s_shared

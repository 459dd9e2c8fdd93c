#pragma once
// The Kubernetes inventory of one cluster: twenty kinds listed at once, each object turned into
// its record, the dependencies between them mapped, and the cluster's version. One object
// serves one request; every call blocks and belongs on a worker thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "k8s_shared/k8s_client.hpp"

namespace tamber::k8s_shared {

// The resource type keys of the inventory, in their order.
extern const char* const RESOURCE_KEYS[21];

// The raw data that the dependency mapping reads: the config maps' and secrets' documents as
// their lists returned them (held in memory for one discovery only, never logged or sent).
// Only their names and data are read.
struct ConfigSources {
  json configmaps = json::array();
  json secrets = json::array();
};

// An inventory as its wire text: the object {timestamp, cluster_info, resources, dependencies},
// written page by page as the records are made, in pieces that are never joined (so no piece is
// larger than about a page, and nothing is copied into one buffer). A cluster's worth of records
// is never held as a tree: what the dependency mapping reads of each record is all that is kept
// beside the text.
struct InventoryText {
  std::vector<std::string> pieces;
  std::size_t resources = 0;     // records of every kind
  std::size_t dependencies = 0;
};

class K8sDiscoveryService {
 public:
  // With a kubeconfig text (parsed in memory), else the in-cluster configuration. Throws when
  // the set-up fails (a refused kubeconfig included).
  explicit K8sDiscoveryService(std::optional<std::string> kubeconfig);
  // For tests: a client made elsewhere.
  explicit K8sDiscoveryService(K8sClient client);

  InventoryText discover_all_resources();
  void cleanup();

 private:
  // Lists a kind in pages (limit and continue), handing each page's text over as it arrives;
  // page answers the page's continue token ("" on the last). A cluster's worth of raw objects
  // is never held at once.
  void each_page(const std::string& path, const std::function<std::string(std::string& text)>& page) const;
  std::unique_ptr<K8sClient> client_;
  ConfigSources sources_;
};

// The dependency mapping on its own (the records of every key present), over the given
// config map and secret documents.
json map_k8s_dependencies(const json& resources, const ConfigSources& sources);
// The same written as the items of the dependency list's text (without its brackets), in pieces
// of about a megabyte appended to `out`; answers their number.
std::size_t write_k8s_dependencies(std::vector<std::string>& out, const json& resources, const ConfigSources& sources);

// What the dependency mapping reads of a record (its names, labels, owners, selectors and
// references), moved out of it: the mapping sees the same, and the rest is not kept.
json mapping_view(json& record);

// Whether a secret key looks like plain configuration, and whether a value looks encoded.
bool is_safe_config_key(const std::string& key);
bool looks_like_encoded_data(const std::string& value);

}  // namespace tamber::k8s_shared

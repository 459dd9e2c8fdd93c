#pragma once
// A small Kubernetes API client: the cluster address and credentials from a kubeconfig text
// parsed in memory (no file is written) or from the pod's in-cluster configuration, and
// authenticated GETs. Calls block: they are made from worker threads, several at once.
#include <optional>
#include <stdexcept>
#include <string>

#include "support/http_client.hpp"
#include "support/wire_json.hpp"

namespace tamber::k8s_shared {

// The API answered with an error status; the text begins with the status ("404 Not Found").
struct K8sApiError : std::runtime_error {
  int status;
  K8sApiError(int status_, const std::string& what) : std::runtime_error(what), status(status_) {}
};

struct ClusterAccess {
  std::string server;  // https://host:port
  http::ClientTls tls;
  std::string token;   // bearer token, "" when the client certificate authenticates
  std::string context_namespace;
};

// The current context of a kubeconfig (YAML). Only inline credentials are accepted: exec
// plugins, auth providers and references to files are refused before anything runs, since
// they would make the agent run a program or read a file the server chose.
ClusterAccess parse_kubeconfig(const std::string& text);

// The pod's service account: KUBERNETES_SERVICE_HOST/PORT and the files under root
// (normally /var/run/secrets/kubernetes.io/serviceaccount).
ClusterAccess in_cluster_access(const std::string& root = "/var/run/secrets/kubernetes.io/serviceaccount");

class K8sClient {
 public:
  explicit K8sClient(ClusterAccess access) : access_(std::move(access)) {}
  // GET path (from "/"); the JSON document answered. Error statuses throw K8sApiError;
  // network failures throw http::Error.
  json get(const std::string& path) const;
  // The same answer as its text, for a reader of its own.
  std::string get_text(const std::string& path) const;
  const ClusterAccess& access() const { return access_; }

 private:
  ClusterAccess access_;
};

}  // namespace tamber::k8s_shared

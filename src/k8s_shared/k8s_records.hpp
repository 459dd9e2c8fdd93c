#pragma once
// Kubernetes API objects turned into the flat records of the inventory: a fixed set of
// snake-case keys per kind, values as the API gives them (null when absent), time stamps with
// an explicit UTC offset. Config map and secret values never enter a record.
#include <string>

#include "support/wire_json.hpp"

namespace tamber::k8s_shared {

// "2024-05-01T10:20:30Z" -> "2024-05-01T10:20:30+00:00"; null stays null.
json k8s_time(const json& api_time);

// One function per kind: the items of a list document (in order) to records.
json serialize_nodes(const json& items);
json serialize_namespaces(const json& items);
json serialize_pods(const json& items);
// A page of the pod list, read from its text without making its tree: the records
// serialize_pods makes of its items, and the page's continue token ("" on the last). A page
// of real pods is mostly what no record keeps (managed fields, probes, environment, statuses),
// and its tree would take several times the text. The text gains the parser's padding past
// its end. Throws wire::OutsideJsonError when the text is not JSON.
struct PodPage {
  json records = json::array();
  std::string next;
};
PodPage read_pod_page(std::string& text);
json serialize_deployments(const json& items);
json serialize_services(const json& items);
json serialize_daemonsets(const json& items);
json serialize_statefulsets(const json& items);
json serialize_replicasets(const json& items);
json serialize_jobs(const json& items);
json serialize_cronjobs(const json& items);
json serialize_configmaps(const json& items);
json serialize_secrets(const json& items);
json serialize_persistent_volumes(const json& items);
json serialize_persistent_volume_claims(const json& items);
json serialize_storage_classes(const json& items);
json serialize_ingresses(const json& items);
// kind: "Gateway", "HTTPRoute", "TCPRoute" or "GRPCRoute".
json serialize_gateway_api_resources(const json& items, const std::string& kind);

// The version object and the synthetic cluster record (created_at: the discovery's time).
json version_object(const json& version);
json cluster_record(const json& version, const std::string& created_at);

}  // namespace tamber::k8s_shared

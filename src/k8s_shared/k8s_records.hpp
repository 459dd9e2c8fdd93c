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

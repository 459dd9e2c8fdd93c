#include "k8s_shared/k8s_records.hpp"

namespace tamber::k8s_shared {

namespace {

const json& at(const json& j, const char* key) {
  static const json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}
const json& at(const json& j, const char* a, const char* b) { return at(at(j, a), b); }
json map_of(const json& v) { return v.is_object() ? v : json::object(); }
json list_of(const json& v) { return v.is_array() ? v : json::array(); }

template <typename F>
json each(const json& items, F record) {
  json out = json::array();
  if (items.is_array())
    for (const auto& item : items) out.push_back(record(item));
  return out;
}

json common(const json& o, bool namespaced) {
  const json& meta = at(o, "metadata");
  json r = json::object();
  r["uid"] = at(meta, "uid");
  r["name"] = at(meta, "name");
  if (namespaced) r["namespace"] = at(meta, "namespace");
  r["creation_timestamp"] = k8s_time(at(meta, "creationTimestamp"));
  r["labels"] = map_of(at(meta, "labels"));
  r["annotations"] = map_of(at(meta, "annotations"));
  return r;
}

json owner_references(const json& o) {
  return each(at(o, "metadata", "ownerReferences"), [](const json& ref) {
    return json{{"api_version", at(ref, "apiVersion")}, {"kind", at(ref, "kind")}, {"name", at(ref, "name")},
                {"uid", at(ref, "uid")},                {"controller", at(ref, "controller")}};
  });
}

json conditions(const json& list) {
  return each(list, [](const json& c) {
    return json{{"type", at(c, "type")}, {"status", at(c, "status")}, {"last_transition_time", k8s_time(at(c, "lastTransitionTime"))}};
  });
}

json match_labels(const json& spec) { return map_of(at(at(spec, "selector"), "matchLabels")); }

json keys_of(const json& data) {
  json out = json::array();
  if (data.is_object())
    for (auto it = data.begin(); it != data.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

json k8s_time(const json& t) {
  if (!t.is_string()) return nullptr;
  std::string s = t.get<std::string>();
  if (s.ends_with("Z")) s = s.substr(0, s.size() - 1) + "+00:00";
  return s;
}

json serialize_nodes(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, false);
    const json& spec = at(o, "spec");
    const json& status = at(o, "status");
    r["spec"] = {{"pod_cidr", at(spec, "podCIDR")}, {"provider_id", at(spec, "providerID")}, {"unschedulable", at(spec, "unschedulable")}};
    const json& info = at(status, "nodeInfo");
    json node_info = json::object();
    if (info.is_object())
      node_info = {{"architecture", at(info, "architecture")},
                   {"kernel_version", at(info, "kernelVersion")},
                   {"os_image", at(info, "osImage")},
                   {"operating_system", at(info, "operatingSystem")},
                   {"container_runtime_version", at(info, "containerRuntimeVersion")},
                   {"kubelet_version", at(info, "kubeletVersion")}};
    r["status"] = {{"phase", at(status, "phase")},
                   {"conditions", each(at(status, "conditions"),
                                        [](const json& c) {
                                          return json{{"type", at(c, "type")},
                                                      {"status", at(c, "status")},
                                                      {"last_heartbeat_time", k8s_time(at(c, "lastHeartbeatTime"))},
                                                      {"message", at(c, "message")}};
                                        })},
                   {"addresses", each(at(status, "addresses"), [](const json& a) { return json{{"type", at(a, "type")}, {"address", at(a, "address")}}; })},
                   {"node_info", node_info},
                   {"allocatable", map_of(at(status, "allocatable"))},
                   {"capacity", map_of(at(status, "capacity"))}};
    return r;
  });
}

json serialize_namespaces(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, false);
    r["status"] = {{"phase", at(o, "status", "phase")}};
    return r;
  });
}

json serialize_pods(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    r["owner_references"] = owner_references(o);
    const json& spec = at(o, "spec");
    const json& status = at(o, "status");
    json volumes = each(at(spec, "volumes"), [](const json& v) {
      json e = {{"name", at(v, "name")}};
      if (at(v, "persistentVolumeClaim").is_object()) e["pvc_claim_name"] = at(v, "persistentVolumeClaim", "claimName");
      if (at(v, "configMap").is_object()) e["config_map_name"] = at(v, "configMap", "name");
      if (at(v, "secret").is_object()) e["secret_name"] = at(v, "secret", "secretName");
      return e;
    });
    json containers = each(at(spec, "containers"), [](const json& c) {
      json resources = json::object();
      if (at(c, "resources").is_object())
        resources = {{"requests", map_of(at(c, "resources", "requests"))}, {"limits", map_of(at(c, "resources", "limits"))}};
      return json{{"name", at(c, "name")},
                  {"image", at(c, "image")},
                  {"ports", each(at(c, "ports"), [](const json& p) { return json{{"container_port", at(p, "containerPort")}, {"protocol", at(p, "protocol")}}; })},
                  {"resources", resources}};
    });
    r["spec"] = {{"node_name", at(spec, "nodeName")},
                 {"restart_policy", at(spec, "restartPolicy")},
                 {"service_account", at(spec, "serviceAccount")},
                 {"volumes", volumes},
                 {"containers", containers}};
    r["status"] = {{"phase", at(status, "phase")},
                   {"pod_ip", at(status, "podIP")},
                   {"host_ip", at(status, "hostIP")},
                   {"conditions", conditions(at(status, "conditions"))},
                   {"container_statuses", json::array()}};
    return r;
  });
}

json serialize_deployments(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    const json& spec = at(o, "spec");
    const json& status = at(o, "status");
    r["spec"] = {{"replicas", at(spec, "replicas")}, {"selector", match_labels(spec)}};
    r["status"] = {{"ready_replicas", at(status, "readyReplicas")},
                   {"available_replicas", at(status, "availableReplicas")},
                   {"replicas", at(status, "replicas")}};
    return r;
  });
}

json serialize_services(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    const json& spec = at(o, "spec");
    r["spec"] = {{"type", at(spec, "type")},
                 {"cluster_ip", at(spec, "clusterIP")},
                 {"selector", map_of(at(spec, "selector"))},
                 {"ports", each(at(spec, "ports"), [](const json& p) {
                    const json& target = at(p, "targetPort");
                    return json{{"name", at(p, "name")},
                                {"port", at(p, "port")},
                                {"target_port", target.is_null() ? json(nullptr) : target.is_string() ? target : json(target.dump())},
                                {"protocol", at(p, "protocol")}};
                  })}};
    return r;
  });
}

json serialize_daemonsets(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    const json& status = at(o, "status");
    r["spec"] = {{"selector", match_labels(at(o, "spec"))}};
    r["status"] = {{"current_number_scheduled", at(status, "currentNumberScheduled")},
                   {"desired_number_scheduled", at(status, "desiredNumberScheduled")},
                   {"number_ready", at(status, "numberReady")}};
    return r;
  });
}

json serialize_statefulsets(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    const json& spec = at(o, "spec");
    const json& status = at(o, "status");
    r["spec"] = {{"replicas", at(spec, "replicas")}, {"selector", match_labels(spec)}, {"service_name", at(spec, "serviceName")}};
    r["status"] = {{"replicas", at(status, "replicas")},
                   {"ready_replicas", at(status, "readyReplicas")},
                   {"current_replicas", at(status, "currentReplicas")}};
    return r;
  });
}

json serialize_replicasets(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    r["owner_references"] = owner_references(o);
    const json& spec = at(o, "spec");
    const json& status = at(o, "status");
    r["spec"] = {{"replicas", at(spec, "replicas")}, {"selector", match_labels(spec)}};
    r["status"] = {{"replicas", at(status, "replicas")},
                   {"ready_replicas", at(status, "readyReplicas")},
                   {"available_replicas", at(status, "availableReplicas")}};
    return r;
  });
}

json serialize_jobs(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    r["owner_references"] = owner_references(o);
    const json& spec = at(o, "spec");
    const json& status = at(o, "status");
    r["spec"] = {{"parallelism", at(spec, "parallelism")}, {"completions", at(spec, "completions")}, {"backoff_limit", at(spec, "backoffLimit")}};
    r["status"] = {{"conditions", conditions(at(status, "conditions"))}, {"succeeded", at(status, "succeeded")}, {"failed", at(status, "failed")}};
    return r;
  });
}

json serialize_cronjobs(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    const json& spec = at(o, "spec");
    r["spec"] = {{"schedule", at(spec, "schedule")}, {"suspend", at(spec, "suspend")}, {"concurrency_policy", at(spec, "concurrencyPolicy")}};
    r["status"] = {{"last_schedule_time", k8s_time(at(o, "status", "lastScheduleTime"))}};
    return r;
  });
}

json serialize_configmaps(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    r["data_keys"] = keys_of(at(o, "data"));
    return r;
  });
}

json serialize_secrets(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    r["type"] = at(o, "type");
    r["data_keys"] = keys_of(at(o, "data"));
    return r;
  });
}

json serialize_persistent_volumes(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, false);
    const json& spec = at(o, "spec");
    json s = {{"capacity", map_of(at(spec, "capacity"))},
              {"access_modes", list_of(at(spec, "accessModes"))},
              {"storage_class_name", at(spec, "storageClassName")},
              {"reclaim_policy", at(spec, "persistentVolumeReclaimPolicy")}};
    if (at(spec, "claimRef").is_object())
      s["claim_ref"] = {{"name", at(spec, "claimRef", "name")}, {"namespace", at(spec, "claimRef", "namespace")}, {"uid", at(spec, "claimRef", "uid")}};
    r["spec"] = s;
    r["status"] = {{"phase", at(o, "status", "phase")}};
    return r;
  });
}

json serialize_persistent_volume_claims(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    const json& spec = at(o, "spec");
    json s = {{"access_modes", list_of(at(spec, "accessModes"))},
              {"resources", map_of(at(spec, "resources", "requests"))},
              {"storage_class_name", at(spec, "storageClassName")}};
    if (at(spec, "volumeName").is_string()) s["volume_name"] = at(spec, "volumeName");
    r["spec"] = s;
    r["status"] = {{"phase", at(o, "status", "phase")}};
    return r;
  });
}

json serialize_storage_classes(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, false);
    r["provisioner"] = at(o, "provisioner");
    r["parameters"] = map_of(at(o, "parameters"));
    r["reclaim_policy"] = at(o, "reclaimPolicy");
    r["volume_binding_mode"] = at(o, "volumeBindingMode");
    return r;
  });
}

json serialize_ingresses(const json& items) {
  return each(items, [](const json& o) {
    json r = common(o, true);
    const json& spec = at(o, "spec");
    json rules = each(at(spec, "rules"), [](const json& rule) {
      json paths = each(at(at(rule, "http"), "paths"), [](const json& p) {
        json e = {{"path", at(p, "path")}, {"path_type", at(p, "pathType")}};
        const json& service = at(at(p, "backend"), "service");
        if (service.is_object()) {
          e["service_name"] = at(service, "name");
          if (at(service, "port").is_object()) e["service_port"] = at(service, "port", "number");
        }
        return e;
      });
      return json{{"host", at(rule, "host")}, {"paths", paths}};
    });
    json tls = each(at(spec, "tls"), [](const json& t) { return json{{"hosts", list_of(at(t, "hosts"))}, {"secret_name", at(t, "secretName")}}; });
    r["spec"] = {{"rules", rules}, {"tls", tls}};
    return r;
  });
}

json serialize_gateway_api_resources(const json& items, const std::string& kind) {
  return each(items, [&](const json& o) {
    const json& meta = at(o, "metadata");
    json r = json::object();
    r["uid"] = at(meta, "uid");
    r["name"] = at(meta, "name");
    r["namespace"] = at(meta, "namespace");
    r["creation_timestamp"] = at(meta, "creationTimestamp");
    r["labels"] = map_of(at(meta, "labels"));
    r["annotations"] = map_of(at(meta, "annotations"));
    r["spec"] = at(o, "spec");
    r["status"] = at(o, "status");
    if (kind == "Gateway") {
      r["listeners"] = list_of(at(o, "spec", "listeners"));
    } else {
      r["parent_refs"] = list_of(at(o, "spec", "parentRefs"));
      json backends = json::array();
      for (const auto& rule : list_of(at(o, "spec", "rules")))
        for (const auto& b : list_of(at(rule, "backendRefs"))) backends.push_back(b);
      r["backend_refs"] = backends;
    }
    return r;
  });
}

json version_object(const json& v) {
  return json{{"major", at(v, "major")}, {"minor", at(v, "minor")}, {"git_version", at(v, "gitVersion")}, {"platform", at(v, "platform")}};
}

json cluster_record(const json& version, const std::string& created_at) {
  std::string uid = at(version, "gitVersion").is_string() ? at(version, "gitVersion").get<std::string>() : "";
  for (char& c : uid)
    if (c == '.' || c == '+') c = '-';
  json r = json::object();
  r["uid"] = "cluster-" + uid;
  r["name"] = "kubernetes-cluster";
  r["creation_timestamp"] = created_at;
  r["labels"] = json::object();
  r["annotations"] = json::object();
  r["version"] = version_object(version);
  r["status"] = {{"phase", "Active"}};
  return r;
}

}  // namespace tamber::k8s_shared

#include "k8s_shared/k8s_discovery.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "k8s_shared/k8s_records.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/outside_json.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace tamber::k8s_shared {

namespace asio = boost::asio;

const char* const RESOURCE_KEYS[21] = {"cluster",       "nodes",     "namespaces", "pods",       "deployments", "daemonsets",
                                       "statefulsets",  "replicasets", "services", "ingresses",  "gateways",    "httproutes",
                                       "tcproutes",     "grpcroutes", "configmaps", "secrets",   "persistentvolumes",
                                       "persistentvolumeclaims", "storageclasses", "jobs", "cronjobs"};

namespace {

spdlog::logger& logger() { return log::channel("k8s_shared.k8s_discovery"); }

// Listings that run at once: every kind is one request, most of it waiting on the API server.
constexpr std::size_t LIST_THREADS = 8;
// Objects per list page, as the usual clients ask: a page of pods is about a megabyte.
constexpr int PAGE_SIZE = 500;

const json& at(const json& j, const char* key) {
  static const json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }
// The same without a copy, for keys into records that outlive the index (views never change
// while the mapping runs).
std::string_view view_of(const json& v) { return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view(); }

struct Listing {
  const char* key;
  const char* what;  // for the failure line
  const char* path;
  json (*records)(const json& items);
  const char* gateway_kind = nullptr;  // Gateway API kinds: 404 means "not served"
  // Pods, the largest pages by far: read from the text without their tree.
  PodPage (*read_page)(std::string& text) = nullptr;
};

json gateways(const json& i) { return serialize_gateway_api_resources(i, "Gateway"); }
json httproutes(const json& i) { return serialize_gateway_api_resources(i, "HTTPRoute"); }
json tcproutes(const json& i) { return serialize_gateway_api_resources(i, "TCPRoute"); }
json grpcroutes(const json& i) { return serialize_gateway_api_resources(i, "GRPCRoute"); }

const Listing LISTINGS[] = {
    {"nodes", "nodes", "/api/v1/nodes", serialize_nodes},
    {"namespaces", "namespaces", "/api/v1/namespaces", serialize_namespaces},
    {"pods", "pods", "/api/v1/pods", serialize_pods, nullptr, read_pod_page},
    {"deployments", "deployments", "/apis/apps/v1/deployments", serialize_deployments},
    {"daemonsets", "daemonsets", "/apis/apps/v1/daemonsets", serialize_daemonsets},
    {"statefulsets", "statefulsets", "/apis/apps/v1/statefulsets", serialize_statefulsets},
    {"replicasets", "replicasets", "/apis/apps/v1/replicasets", serialize_replicasets},
    {"services", "services", "/api/v1/services", serialize_services},
    {"ingresses", "ingresses", "/apis/networking.k8s.io/v1/ingresses", serialize_ingresses},
    {"gateways", "gateways", "/apis/gateway.networking.k8s.io/v1/gateways", gateways, "Gateways"},
    {"httproutes", "httproutes", "/apis/gateway.networking.k8s.io/v1/httproutes", httproutes, "HTTPRoutes"},
    {"tcproutes", "tcproutes", "/apis/gateway.networking.k8s.io/v1alpha2/tcproutes", tcproutes, "TCPRoutes"},
    {"grpcroutes", "grpcroutes", "/apis/gateway.networking.k8s.io/v1alpha2/grpcroutes", grpcroutes, "GRPCRoutes"},
    {"configmaps", "configmaps", "/api/v1/configmaps", serialize_configmaps},
    {"secrets", "secrets", "/api/v1/secrets", serialize_secrets},
    {"persistentvolumes", "persistent volumes", "/api/v1/persistentvolumes", serialize_persistent_volumes},
    {"persistentvolumeclaims", "persistent volume claims", "/api/v1/persistentvolumeclaims", serialize_persistent_volume_claims},
    {"storageclasses", "storage classes", "/apis/storage.k8s.io/v1/storageclasses", serialize_storage_classes},
    {"jobs", "jobs", "/apis/batch/v1/jobs", serialize_jobs},
    {"cronjobs", "cronjobs", "/apis/batch/v1/cronjobs", serialize_cronjobs},
};

// ----------------------------------------------------------------------------------------------
// Dependency mapping

const std::set<std::string> ANALYSED_SECRET_TYPES = {"Opaque", "kubernetes.io/configmap", "kubernetes.io/generic"};

const char* owner_type(const std::string& kind) {
  static const std::map<std::string, const char*> types = {{"ReplicaSet", "replicasets"}, {"Deployment", "deployments"},
                                                           {"DaemonSet", "daemonsets"},   {"StatefulSet", "statefulsets"},
                                                           {"Job", "jobs"},               {"CronJob", "cronjobs"}};
  auto it = types.find(kind);
  return it == types.end() ? nullptr : it->second;
}

class Mapper {
 public:
  Mapper(const json& resources, const ConfigSources& sources, std::vector<std::string>& out) : r_(resources), out_(out) {
    for (const char* key : RESOURCE_KEYS)
      for (const auto& record : list(key)) {
        by_uid_[key].emplace(view_of(record["uid"]), &record);
        by_name_[key].emplace(NameKey{view_of(at(record, "namespace")), view_of(record["name"])}, &record);
        if (record.contains("namespace")) in_namespace_[key][view_of(record["namespace"])].push_back(&record);
      }
    for (const auto& cm : sources.configmaps) config_[{view_of(at(at(cm, "metadata"), "namespace")), view_of(at(at(cm, "metadata"), "name"))}] = &cm;
    for (const auto& s : sources.secrets) secret_[{view_of(at(at(s, "metadata"), "namespace")), view_of(at(at(s, "metadata"), "name"))}] = &s;
  }

  std::size_t run() {
    membership();
    namespaces();
    pods();
    configmap_references();
    secret_references();
    standard();
    // What only the reference finders read goes before the last and largest part of the text.
    lowered_names_ = {};
    services_seen_from_ = {};
    all_config_texts_ = {};
    parents();
    return count_;
  }

 private:
  const json& list(const char* key) const {
    static const json empty = json::array();
    const json& l = at(r_, key);
    return l.is_array() ? l : empty;
  }
  void add(const char* from_type, const json& from, const char* to_type, const json& to, const char* type) {
    std::string& out = next_item();
    text_member(out, "{\"from_resource_type\": ", from_type);
    member(out, ", \"from_resource_uid\": ", from["uid"]);
    member(out, ", \"from_resource_name\": ", from["name"]);
    text_member(out, ", \"to_resource_type\": ", to_type);
    member(out, ", \"to_resource_uid\": ", to["uid"]);
    member(out, ", \"to_resource_name\": ", to["name"]);
    text_member(out, ", \"dependency_type\": ", type);
    out += '}';
  }
  // Each record goes out as text at once, written as the wire writer would write the object:
  // tens of thousands of them are never a tree.
  std::string& next_item() {
    if (out_.empty() || out_.back().size() >= PIECE) {
      out_.emplace_back();
      out_.back().reserve(PIECE + 4096);
    }
    if (count_++) out_.back() += ", ";
    return out_.back();
  }
  static void member(std::string& out, const char* key, const json& value) {
    out += key;
    wire::append(out, value);
  }
  static void text_member(std::string& out, const char* key, std::string_view value) {
    out += key;
    wire::append_string(out, value);
  }
  const json* find(const char* type, const std::string& ns, const std::string& name) const {
    auto t = by_name_.find(type);
    if (t == by_name_.end()) return nullptr;
    auto it = t->second.find({ns, name});
    return it == t->second.end() ? nullptr : it->second;
  }
  const json* find_any_namespace(const char* type, const std::string& name) const {
    for (const auto& record : list(type))
      if (record["name"] == name) return &record;
    return nullptr;
  }
  const json* by_uid(const char* type, const std::string& uid) const {
    auto t = by_uid_.find(type);
    if (t == by_uid_.end()) return nullptr;
    auto it = t->second.find(uid);
    return it == t->second.end() ? nullptr : it->second;
  }
  const std::vector<const json*>& of_namespace(const char* type, const std::string& ns) const {
    static const std::vector<const json*> none;
    auto t = in_namespace_.find(type);
    if (t == in_namespace_.end()) return none;
    auto it = t->second.find(ns);
    return it == t->second.end() ? none : it->second;
  }

  void membership() {
    const json& clusters = list("cluster");
    if (clusters.empty()) return;
    for (const char* type : {"nodes", "namespaces"})
      for (const auto& record : list(type)) add(type, record, "cluster", clusters[0], "membership");
  }

  void namespaces() {
    static const char* const types[] = {"deployments", "statefulsets", "daemonsets", "jobs", "cronjobs", "services", "ingresses",
                                        "gateways", "httproutes", "tcproutes", "grpcroutes", "configmaps", "secrets"};
    for (const auto& ns : list("namespaces"))
      for (const char* type : types)
        for (const json* record : of_namespace(type, str(ns["name"]))) add(type, *record, "namespaces", ns, "namespace");
  }

  static bool controller(const json& ref) { return at(ref, "controller") == true; }

  void pods() {
    for (const auto& pod : list("pods")) {
      const std::string ns = str(pod["namespace"]);
      const json& owners = pod["owner_references"];
      const bool controlled = std::any_of(owners.begin(), owners.end(), controller);
      if (!controlled && !ns.empty())
        if (const json* n = find_any_namespace("namespaces", ns)) add("pods", pod, "namespaces", *n, "namespace");
      const std::string node = str(pod["spec"]["node_name"]);
      if (!node.empty())
        if (const json* n = find_any_namespace("nodes", node)) add("pods", pod, "nodes", *n, "scheduling");
      for (const auto& v : pod["spec"]["volumes"]) {
        if (v.contains("pvc_claim_name"))
          if (const json* t = find("persistentvolumeclaims", ns, str(v["pvc_claim_name"]))) add("pods", pod, "persistentvolumeclaims", *t, "storage");
        if (v.contains("config_map_name"))
          if (const json* t = find("configmaps", ns, str(v["config_map_name"]))) add("pods", pod, "configmaps", *t, "configuration");
        if (v.contains("secret_name"))
          if (const json* t = find("secrets", ns, str(v["secret_name"]))) add("pods", pod, "secrets", *t, "configuration");
      }
      for (const auto& ref : owners) {
        if (!controller(ref)) continue;
        const char* type = owner_type(str(ref["kind"]));
        if (!type) continue;
        if (const json* owner = by_uid(type, str(ref["uid"]))) add(type, *owner, "pods", pod, "controller");
      }
    }
  }

  // Finder A: the services and pods named in configuration texts, as a list of uids in the
  // order first found. A plain substring test: a short name is found inside longer words.
  std::vector<std::pair<const char*, const json*>> references(const std::vector<std::string>& texts, const std::string& ns) const {
    std::vector<std::pair<const char*, const json*>> found;
    std::set<std::string> seen;
    auto take = [&](const char* type, const json* record) {
      const std::string& lowered = lowered_name(record);
      for (const auto& text : texts)
        if (text.find(lowered) != std::string::npos) {
          if (seen.insert(str((*record)["uid"])).second) found.push_back({type, record});
          return;
        }
    };
    for (const json* service : services_seen_from(ns)) take("services", service);
    for (const json* pod : of_namespace("pods", ns)) take("pods", pod);
    return found;
  }

  // The services a configuration text in namespace ns may name: those of ns and those without
  // one, in list order. Listed once per namespace, not once per config map.
  const std::vector<const json*>& services_seen_from(const std::string& ns) const {
    auto [it, added] = services_seen_from_.try_emplace(ns);
    if (added)
      for (const auto& service : list("services")) {
        const std::string sns = str(at(service, "namespace"));
        if (sns == ns || sns.empty()) it->second.push_back(&service);
      }
    return it->second;
  }

  // A record's name in lower case, made once: the finders compare it against every text.
  const std::string& lowered_name(const json* record) const {
    auto [it, added] = lowered_names_.try_emplace(record);
    if (added) it->second = text::lower(str((*record)["name"]));
    return it->second;
  }

  static std::vector<std::string> configmap_texts(const json& document, bool skip_encoded) {
    std::vector<std::string> out;
    const json& data = at(document, "data");
    if (!data.is_object()) return out;
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (!it.value().is_string()) continue;
      const std::string& v = it.value().get_ref<const std::string&>();
      if (skip_encoded && looks_like_encoded_data(v)) continue;
      out.push_back(text::lower(v));
    }
    return out;
  }

  void configmap_references() {
    try {
      for (const auto& cm : list("configmaps")) {
        const std::string ns = str(cm["namespace"]), name = str(cm["name"]);
        auto it = config_.find({ns, name});
        if (it == config_.end()) {
          logger().debug("Could not analyze ConfigMap {}: not readable", name);
          continue;
        }
        const auto texts = configmap_texts(*it->second, true);
        if (texts.empty()) continue;
        for (const auto& [type, target] : references(texts, ns)) {
          logger().debug("Found configuration reference: ConfigMap {} -> {} {}", name, type, str((*target)["name"]));
          add("configmaps", cm, type, *target, "configuration_reference");
        }
      }
    } catch (const std::exception& e) {
      logger().error("Error in ConfigMap dependency analysis: {}", e.what());
    }
  }

  void secret_references() {
    try {
      for (const auto& secret : list("secrets")) {
        if (!ANALYSED_SECRET_TYPES.contains(str(secret["type"]))) continue;
        const std::string ns = str(secret["namespace"]), name = str(secret["name"]);
        auto it = secret_.find({ns, name});
        if (it == secret_.end()) {
          logger().debug("Could not analyze Secret {}: not readable", name);
          continue;
        }
        // Decoded values live only in this scope: never logged, stored or sent.
        std::vector<std::string> texts;
        const json& data = at(*it->second, "data");
        if (data.is_object())
          for (auto d = data.begin(); d != data.end(); ++d) {
            if (!is_safe_config_key(d.key()) || !d.value().is_string()) continue;
            auto decoded = base64::decode(d.value().get_ref<const std::string&>());
            if (!decoded) continue;
            std::string value = utf8::drop_invalid(*decoded);
            if (looks_like_encoded_data(value) || value.size() >= 1000) continue;
            texts.push_back(text::lower(value));
          }
        if (texts.empty()) continue;
        for (const auto& [type, target] : references(texts, ns)) {
          logger().debug("Found configuration reference: Secret {} -> {} {}", name, type, str((*target)["name"]));
          add("secrets", secret, type, *target, "configuration_reference");
        }
      }
    } catch (const std::exception& e) {
      logger().error("Error in Secret dependency analysis: {}", e.what());
    }
  }

  static bool selector_holds(const json& selector, const json& labels) {
    for (auto it = selector.begin(); it != selector.end(); ++it)
      if (!labels.is_object() || !labels.contains(it.key()) || labels[it.key()] != it.value()) return false;
    return true;
  }

  void standard() {
    for (const auto& rs : list("replicasets"))
      for (const auto& ref : rs["owner_references"])
        if (controller(ref) && ref["kind"] == "Deployment")
          if (const json* d = by_uid("deployments", str(ref["uid"]))) add("deployments", *d, "replicasets", rs, "controller");
    for (const auto& job : list("jobs"))
      for (const auto& ref : job["owner_references"])
        if (controller(ref) && ref["kind"] == "CronJob")
          if (const json* c = by_uid("cronjobs", str(ref["uid"]))) add("cronjobs", *c, "jobs", job, "controller");
    for (const auto& pvc : list("persistentvolumeclaims"))
      if (pvc["spec"].contains("volume_name"))
        if (const json* pv = find_any_namespace("persistentvolumes", str(pvc["spec"]["volume_name"])))
          add("persistentvolumeclaims", pvc, "persistentvolumes", *pv, "storage");
    for (const auto& service : list("services")) {
      const json& selector = service["spec"]["selector"];
      if (selector.empty()) continue;
      for (const json* pod : of_namespace("pods", str(service["namespace"])))
        if (selector_holds(selector, (*pod)["labels"])) add("services", service, "pods", *pod, "network");
    }
    service_workloads();
    for (const auto& ingress : list("ingresses")) {
      const std::string ns = str(ingress["namespace"]);
      for (const auto& rule : ingress["spec"]["rules"])
        for (const auto& path : rule["paths"])
          if (path.contains("service_name"))
            if (const json* s = find("services", ns, str(path["service_name"]))) add("ingresses", ingress, "services", *s, "network");
    }
    for (const auto& ingress : list("ingresses"))
      for (const auto& tls : ingress["spec"]["tls"])
        if (tls["secret_name"].is_string())
          if (const json* s = find("secrets", str(ingress["namespace"]), str(tls["secret_name"])))
            add("ingresses", ingress, "secrets", *s, "tls_certificate");
    gateway_api();
  }

  void service_workloads() {
    try {
      for (const auto& service : list("services")) {
        const json& selector = service["spec"]["selector"];
        if (selector.empty()) continue;
        const std::string ns = str(service["namespace"]), name = str(service["name"]);
        for (const char* type : {"deployments", "statefulsets", "daemonsets"})
          for (const json* workload : of_namespace(type, ns)) {
            const json& theirs = (*workload)["spec"]["selector"];
            if (!theirs.empty() && selector_holds(selector, theirs)) {
              logger().debug("Found service-workload dependency: Service {} -> {} {}", name, type, str((*workload)["name"]));
              add("services", service, type, *workload, "workload_service");
            }
          }
        try {
          // Finder B over the namespace's config maps (the documents of the listing).
          const std::string own = text::lower(name);
          for (const json* cm : of_namespace("configmaps", ns)) {
            auto it = config_.find({ns, str((*cm)["name"])});
            if (it == config_.end()) continue;
            // Every service of the namespace reads the same texts: lowered once per config map.
            auto [cached, added] = all_config_texts_.try_emplace(it->second);
            if (added) cached->second = configmap_texts(*it->second, false);
            const auto& texts = cached->second;
            std::set<std::string> seen;
            for (const json* other : of_namespace("services", ns)) {
              const std::string& lowered = lowered_name(other);
              if (lowered == own) continue;
              for (const auto& t : texts)
                if (t.find(lowered) != std::string::npos) {
                  if (seen.insert(str((*other)["uid"])).second) {
                    logger().debug("Found service-to-service dependency: {} -> {} (via ConfigMap {})", name, str((*other)["name"]),
                                   str((*cm)["name"]));
                    add("services", service, "services", *other, "service_dependency");
                  }
                  break;
                }
            }
          }
        } catch (const std::exception& e) {
          logger().error("Error analyzing service-to-service dependencies for {}: {}", name, e.what());
        }
      }
    } catch (const std::exception& e) {
      logger().error("Error adding service workload dependencies: {}", e.what());
    }
  }

  const json* gateway_service(const json& gateway) const {
    const std::string name = str(gateway["name"]), lowered = text::lower(name);
    for (const json* s : of_namespace("services", str(gateway["namespace"]))) {
      const std::string sname = text::lower(str((*s)["name"]));
      const json& labels = (*s)["labels"];
      if (sname.find(lowered) != std::string::npos || at(labels, "gateway.networking.k8s.io/gateway-name") == name ||
          at(labels, "app.kubernetes.io/component") == "gateway" || sname.find("gateway") != std::string::npos)
        return s;
    }
    return nullptr;
  }

  void routes(const char* type) {
    for (const auto& route : list(type)) {
      const std::string ns = str(route["namespace"]);
      for (const auto& ref : route["parent_refs"]) {
        const std::string target_ns = at(ref, "namespace").is_string() ? str(ref["namespace"]) : ns;
        if (const json* g = find("gateways", target_ns, str(at(ref, "name")))) add(type, route, "gateways", *g, "gateway_route");
      }
      for (const auto& ref : route["backend_refs"]) {
        const std::string target_ns = at(ref, "namespace").is_string() ? str(ref["namespace"]) : ns;
        if (const json* s = find("services", target_ns, str(at(ref, "name")))) add(type, route, "services", *s, "route_backend");
      }
    }
  }

  void gateway_api() {
    try {
      routes("httproutes");
      for (const auto& gateway : list("gateways"))
        if (const json* s = gateway_service(gateway)) add("gateways", gateway, "services", *s, "gateway_service");
      routes("tcproutes");
      routes("grpcroutes");
    } catch (const std::exception& e) {
      logger().error("Failed to add Gateway API dependencies: {}", e.what());
    }
  }

  void parents() {
    static const std::map<std::string, std::vector<const char*>> hierarchy = {
        {"nodes", {"cluster"}},           {"namespaces", {"cluster"}},      {"deployments", {"namespaces"}},
        {"statefulsets", {"namespaces"}}, {"daemonsets", {"namespaces"}},   {"jobs", {"namespaces"}},
        {"services", {"namespaces"}},     {"configmaps", {"namespaces"}},   {"secrets", {"namespaces"}},
        {"pods", {"deployments", "statefulsets", "daemonsets", "jobs", "namespaces"}}};
    std::unordered_set<std::string_view> seen;
    for (const char* type : RESOURCE_KEYS) {
      auto h = hierarchy.find(type);
      for (const auto& record : list(type)) {
        if (!record.contains("uid") || record["uid"].is_null() || !seen.insert(view_of(record["uid"])).second) continue;
        if (h == hierarchy.end()) continue;
        for (const char* parent_type : h->second) {
          const json* parent = nullptr;
          if (std::string(parent_type) == "cluster") {
            if (!list("cluster").empty()) parent = &list("cluster")[0];
          } else if (std::string(parent_type) == "namespaces") {
            if (record.contains("namespace") && record["namespace"].is_string()) parent = find_any_namespace("namespaces", str(record["namespace"]));
          } else {
            for (const auto& ref : record["owner_references"])
              if ((parent = by_uid(parent_type, str(ref["uid"])))) break;
          }
          if (!parent) continue;
          auto name_of = [](const json& r) { return r["name"].is_string() ? r["name"].get<std::string>() : std::string("unknown"); };
          const std::string from_name = name_of(record), to_name = name_of(*parent);
          std::string& out = next_item();
          member(out, "{\"from_uid\": ", record["uid"]);
          text_member(out, ", \"from_resource_type\": ", type);
          text_member(out, ", \"from_resource_name\": ", from_name);
          member(out, ", \"to_uid\": ", (*parent)["uid"]);
          text_member(out, ", \"to_resource_type\": ", parent_type);
          text_member(out, ", \"to_resource_name\": ", to_name);
          text_member(out, ", \"dependency_type\": ", "parent");
          text_member(out, ", \"description\": ", std::string(type) + " " + from_name + " belongs to " + parent_type + " " + to_name);
          out += '}';
          break;
        }
      }
    }
  }

  static constexpr std::size_t PIECE = 64u << 10;
  const json& r_;
  std::vector<std::string>& out_;
  std::size_t count_ = 0;
  // Keyed by views of the records' own strings: a cluster's names and uids are not copied again.
  using NameKey = std::pair<std::string_view, std::string_view>;  // namespace, name
  std::map<std::string, std::unordered_map<std::string_view, const json*>> by_uid_;
  std::map<std::string, std::map<NameKey, const json*>> by_name_;
  std::map<std::string, std::map<std::string_view, std::vector<const json*>>> in_namespace_;
  std::map<NameKey, const json*> config_, secret_;
  mutable std::unordered_map<std::string, std::vector<const json*>> services_seen_from_;
  mutable std::unordered_map<const json*, std::string> lowered_names_;
  std::unordered_map<const json*, std::vector<std::string>> all_config_texts_;
};

}  // namespace

bool is_safe_config_key(const std::string& key) {
  const std::string k = text::lower(key);
  for (const char* word : {"password", "passwd", "pwd", "secret", "key", "token", "auth", "credential", "cert", "certificate", "private", "tls"})
    if (k.find(word) != std::string::npos) return false;
  for (const char* word : {"config", "configuration", "settings", "endpoint", "url", "host", "hostname", "server", "service", "database", "db"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

bool looks_like_encoded_data(const std::string& value) {
  std::string_view v = value;
  if (v.ends_with('\n')) v.remove_suffix(1);
  auto all = [&](auto pred) { return std::all_of(v.begin(), v.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); }); };
  if (value.size() > 50 && all([](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '='; })) return true;
  if (value.size() > 32 && all([](unsigned char c) { return std::isxdigit(c); })) return true;
  return value.size() > 100 && std::count(value.begin(), value.end(), '.') == 2;
}

std::size_t write_k8s_dependencies(std::vector<std::string>& out, const json& resources, const ConfigSources& sources) {
  return Mapper(resources, sources, out).run();
}

json map_k8s_dependencies(const json& resources, const ConfigSources& sources) {
  std::vector<std::string> pieces;
  write_k8s_dependencies(pieces, resources, sources);
  std::string text = "[";
  for (const auto& piece : pieces) text += piece;
  text += "]";
  return json::parse(text);
}

namespace {

// The members of `from` named in `keys`, moved into an object made at its final size: an ordered
// object that grows copies its members (its key is const, so a move may throw), and views are
// kept by the thousand.
template <std::size_t N>
json moved_members(json& from, const char* const (&keys)[N]) {
  json out = json::object();
  if (!from.is_object()) return out;
  std::size_t present = 0;
  for (const char* key : keys) present += from.contains(key);
  out.get_ref<json::object_t&>().reserve(present);
  for (const char* key : keys)
    if (auto it = from.find(key); it != from.end()) out[key] = std::move(*it);
  return out;
}

}  // namespace

json mapping_view(json& record) {
  static const char* const KEPT[] = {"uid", "name", "namespace", "type", "labels", "owner_references", "parent_refs", "backend_refs", "spec"};
  static const char* const KEPT_SPEC[] = {"node_name", "volumes", "selector", "volume_name", "rules", "tls"};
  // Of an owner, the mapping reads its kind, uid and whether it controls; of a volume, what it
  // refers to.
  static const char* const KEPT_OWNER[] = {"kind", "uid", "controller"};
  static const char* const KEPT_VOLUME[] = {"pvc_claim_name", "config_map_name", "secret_name"};
  json view = moved_members(record, KEPT);
  if (auto owners = view.find("owner_references"); owners != view.end() && owners->is_array())
    for (auto& owner : *owners) owner = moved_members(owner, KEPT_OWNER);
  if (auto spec = view.find("spec"); spec != view.end() && spec->is_object()) {
    *spec = moved_members(*spec, KEPT_SPEC);
    if (auto volumes = spec->find("volumes"); volumes != spec->end() && volumes->is_array()) {
      json referring = json::array();
      for (auto& volume : *volumes) {
        json kept = moved_members(volume, KEPT_VOLUME);
        if (!kept.empty()) referring.push_back(std::move(kept));
      }
      *volumes = std::move(referring);
    }
  }
  return view;
}

K8sDiscoveryService::K8sDiscoveryService(std::optional<std::string> kubeconfig) {
  if (kubeconfig && !kubeconfig->empty()) {
    try {
      client_ = std::make_unique<K8sClient>(parse_kubeconfig(*kubeconfig));
      logger().debug("Successfully configured K8s client from kubeconfig");
    } catch (const std::exception& e) {
      logger().error("Failed to setup K8s client from kubeconfig: {}", e.what());
      throw;
    }
  } else {
    try {
      client_ = std::make_unique<K8sClient>(in_cluster_access());
      logger().debug("Successfully configured K8s client from in-cluster config");
    } catch (const std::exception& e) {
      logger().error("Failed to setup K8s client from in-cluster config: {}", e.what());
      throw;
    }
  }
}

K8sDiscoveryService::K8sDiscoveryService(K8sClient client) : client_(std::make_unique<K8sClient>(std::move(client))) {}

void K8sDiscoveryService::each_page(const std::string& path, const std::function<std::string(std::string& text)>& page) const {
  std::string token;
  do {
    const std::string target = path + "?limit=" + std::to_string(PAGE_SIZE) + (token.empty() ? "" : "&continue=" + url_escape(token));
    std::string text = client_->get_text(target);
    token = page(text);
  } while (!token.empty());
}

namespace {

// A page's items and continue token, through its tree. The text goes as soon as it is read, and
// the rest of the page before its items are turned into records.
json page_items(std::string& text, std::string& next) {
  json document = wire::parse_outside(text);
  text = std::string();
  auto items = document.find("items");
  json batch = items != document.end() && items->is_array() ? std::move(*items) : json::array();
  next.clear();
  if (const auto meta = document.find("metadata"); meta != document.end() && meta->is_object())
    if (const auto found = meta->find("continue"); found != meta->end() && found->is_string()) next = found->get<std::string>();
  return batch;
}

// What the dependency mapping reads of a config map's or secret's document: its name and data.
json source_view(json& document) {
  json view = json::object();
  const json& meta = at(document, "metadata");
  view["metadata"] = {{"namespace", at(meta, "namespace")}, {"name", at(meta, "name")}};
  if (document.is_object())
    if (auto data = document.find("data"); data != document.end()) view["data"] = std::move(*data);
  return view;
}

void append_key(std::string& out, const char* key) {
  wire::append_string(out, key);
  out += ": ";
}

}  // namespace

InventoryText K8sDiscoveryService::discover_all_resources() {
  const std::string timestamp = text::utc_timestamp_now();
  json version;
  json cluster_info = json::object();
  try {
    version = client_->get("/version");
    cluster_info = {{"version", version_object(version)}};
  } catch (const std::exception& e) {
    logger().warn("Could not get cluster info: {}", e.what());
  }
  json cluster = json::array();
  if (version.is_object()) cluster.push_back(cluster_record(version, timestamp));

  // Every kind at once on a bounded pool. Each page's records are written as text as soon as
  // they are made; only what the dependency mapping reads of them stays as a tree.
  asio::thread_pool pool(LIST_THREADS);
  struct Outcome {
    std::vector<std::string> pieces;  // the records, one piece per page, as the items of the kind's list
    std::size_t count = 0;
    json views = json::array();       // what the mapping reads of each
    json raw;                         // config maps and secrets: names and data, for the mapping only
  };
  std::vector<std::future<Outcome>> pending;
  for (const Listing& listing : LISTINGS) {
    auto task = std::make_shared<std::packaged_task<Outcome()>>([this, &listing] {
      Outcome out;
      const bool keep_raw = std::string(listing.key) == "configmaps" || std::string(listing.key) == "secrets";
      try {
        each_page(listing.path, [&](std::string& page_text) {
          json items, records;
          std::string next;
          if (listing.read_page) {
            PodPage page = listing.read_page(page_text);
            records = std::move(page.records);
            next = std::move(page.next);
          } else {
            items = page_items(page_text, next);
            records = listing.records(items);
          }
          page_text = std::string();
          std::string text;
          text.reserve(wire::size_hint(records) + 2 * records.size());
          for (auto& record : records) {
            if (out.count++) text += ", ";
            wire::append(text, record);
            out.views.push_back(mapping_view(record));
          }
          out.pieces.push_back(std::move(text));
          if (keep_raw) {
            if (!out.raw.is_array()) out.raw = json::array();
            for (auto& item : items) out.raw.push_back(source_view(item));
          }
          return next;
        });
      } catch (const std::exception& e) {
        // A kind that fails part way is left out whole, as when its first page fails.
        out = Outcome{};
        const std::string text = e.what();
        if (listing.gateway_kind && (text.find("404") != std::string::npos || text.find("Not Found") != std::string::npos))
          logger().debug("Gateway API {} are not available on this cluster - skipping", listing.gateway_kind);
        else
          logger().error("Failed to get {}: {}", listing.what, text);
      }
      return out;
    });
    pending.push_back(task->get_future());
    asio::post(pool, [task] { (*task)(); });
  }
  std::map<std::string, Outcome> kinds;
  json views = json::object();
  views.get_ref<json::object_t&>().reserve(std::size(LISTINGS) + 1);  // grown, it would copy every kind's views
  views["cluster"] = cluster;
  for (std::size_t i = 0; i < std::size(LISTINGS); ++i) {
    Outcome out = pending[i].get();
    const std::string key = LISTINGS[i].key;
    views[key] = std::move(out.views);
    if (key == "configmaps" && out.raw.is_array()) sources_.configmaps = std::move(out.raw);
    if (key == "secrets" && out.raw.is_array()) sources_.secrets = std::move(out.raw);
    kinds[key] = std::move(out);
  }
  pool.join();
  std::vector<std::string> dependencies;
  InventoryText inventory;
  inventory.dependencies = write_k8s_dependencies(dependencies, views, sources_);
  views = json();
  sources_ = ConfigSources{};  // nothing read from the cluster outlives the discovery

  // {timestamp, cluster_info, resources (in the inventory's order of kinds), dependencies}: the
  // framing between the pieces written here, the pieces themselves moved in.
  auto& pieces = inventory.pieces;
  std::string glue = "{";
  append_key(glue, "timestamp");
  wire::append(glue, timestamp);
  glue += ", ";
  append_key(glue, "cluster_info");
  wire::append(glue, cluster_info);
  glue += ", ";
  append_key(glue, "resources");
  glue += "{";
  for (const char* key : RESOURCE_KEYS) {
    if (key != RESOURCE_KEYS[0]) glue += ", ";
    append_key(glue, key);
    if (std::string(key) == "cluster") {
      wire::append(glue, cluster);
      inventory.resources += cluster.size();
      continue;
    }
    Outcome& kind = kinds[key];
    glue += "[";
    pieces.push_back(std::move(glue));
    glue.clear();
    for (auto& piece : kind.pieces) pieces.push_back(std::move(piece));
    glue += "]";
    inventory.resources += kind.count;
  }
  glue += "}, ";
  append_key(glue, "dependencies");
  glue += "[";
  pieces.push_back(std::move(glue));
  for (auto& piece : dependencies) pieces.push_back(std::move(piece));
  pieces.emplace_back("]}");
  return inventory;
}

void K8sDiscoveryService::cleanup() { sources_ = ConfigSources{}; }

}  // namespace tamber::k8s_shared

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "k8s_shared/k8s_client.hpp"
#include "k8s_shared/k8s_discovery.hpp"
#include "k8s_shared/k8s_records.hpp"
#include "support/base64.hpp"
#include "support/outside_json.hpp"
#include "support/fake_k8s.hpp"
#include "support/temp_dir.hpp"

namespace k8s = tamber::k8s_shared;
using tamber::json;

TEST(K8sSecrets, WhichKeysAndValuesAreRead) {
  const std::pair<const char*, bool> keys[] = {{"service_url", true}, {"DATABASE_HOST", true}, {"config.yaml", true},
                                               {"db_password", false}, {"api-key", false},   {"tls.crt", false},
                                               {"auth_endpoint", false}, {"notes", false},   {"server_cert", false}};
  for (auto [key, safe] : keys) EXPECT_EQ(k8s::is_safe_config_key(key), safe) << key;
  const std::pair<std::string, bool> values[] = {{std::string(51, 'G'), true},
                                                 {std::string(50, 'G'), false},
                                                 {std::string(51, 'G') + "\n", true},  // one final line break tolerated
                                                 {std::string(40, 'A'), true},          // all hexadecimal digits
                                                 {std::string(33, 'f'), true},
                                                 {"http://orders:8080/api", false},
                                                 {std::string(60, 'a') + "." + std::string(30, 'b') + "." + std::string(20, 'c'), true},
                                                 {"host: db\nport: 5432", false}};
  for (const auto& [value, encoded] : values) EXPECT_EQ(k8s::looks_like_encoded_data(value), encoded) << value;
}

TEST(K8sClient, KubeconfigInlineCredentialsOnly) {
  const std::string ca = tamber::base64::encode("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string base = "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: https://10.0.0.1:6443/\n"
                           "    certificate-authority-data: " + ca + "\ncontexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n"
                           "    namespace: shop\nusers:\n- name: u\n  user:\n";
  auto access = k8s::parse_kubeconfig(base + "    token: abc\n");
  EXPECT_EQ(access.server, "https://10.0.0.1:6443");
  EXPECT_EQ(access.token, "abc");
  EXPECT_EQ(access.context_namespace, "shop");
  EXPECT_NE(access.tls.ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_TRUE(access.tls.verify);
  access = k8s::parse_kubeconfig(base + "    client-certificate-data: " + tamber::base64::encode("CERT") + "\n    client-key-data: " +
                                 tamber::base64::encode("KEY") + "\n");
  EXPECT_EQ(access.tls.cert_pem, "CERT");
  EXPECT_EQ(access.tls.key_pem, "KEY");
  for (const char* refused : {"    exec:\n      command: /bin/sh\n", "    auth-provider:\n      name: gcp\n", "    tokenFile: /etc/shadow\n",
                              "    client-certificate: /root/c.pem\n", "    client-key: /root/k.pem\n", "    username: a\n    password: b\n"})
    EXPECT_THROW(k8s::parse_kubeconfig(base + refused), std::invalid_argument) << refused;
  EXPECT_THROW(k8s::parse_kubeconfig("clusters: []\n"), std::invalid_argument);
  EXPECT_THROW(k8s::parse_kubeconfig("current-context: other\ncontexts: []\n"), std::invalid_argument);
  EXPECT_THROW(k8s::parse_kubeconfig(base + "    token: [unterminated\n"), std::exception);
}

namespace {

json record(const std::string& uid, const std::string& name, const std::string& ns, json extra = json::object()) {
  json r = {{"uid", uid}, {"name", name}, {"namespace", ns}, {"labels", json::object()}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

json empty_resources() {
  json r = json::object();
  for (const char* key : k8s::RESOURCE_KEYS) r[key] = json::array();
  return r;
}

}  // namespace

TEST(K8sDependencies, ServiceToServiceAndNoCluster) {
  json resources = empty_resources();
  resources["namespaces"] = json::array({json{{"uid", "ns1"}, {"name", "shop"}}});
  resources["nodes"] = json::array({json{{"uid", "n1"}, {"name", "node-1"}}});
  for (auto [uid, name, selector] : {std::tuple{"a", "cart", true}, std::tuple{"b", "search", true}, std::tuple{"c", "billing", false}}) {
    json spec = {{"selector", selector ? json{{"app", name}} : json::object()}};
    resources["services"].push_back(record(uid, name, "shop", {{"spec", spec}}));
  }
  resources["configmaps"].push_back(record("cm", "settings", "shop", {{"data_keys", {"upstream"}}}));
  k8s::ConfigSources sources;
  sources.configmaps = json::parse(R"([{"metadata": {"name": "settings", "namespace": "shop"}, "data": {"upstream": "http://BILLING:80 cart"}}])");
  const json deps = k8s::map_k8s_dependencies(resources, sources);
  auto count = [&](const std::string& from, const std::string& to, const std::string& type) {
    return std::count_if(deps.begin(), deps.end(), [&](const json& d) {
      return d.value("from_resource_uid", json()) == from && d.value("to_resource_uid", json()) == to && d["dependency_type"] == type;
    });
  };
  // Both services with selectors depend on billing; cart is named too, but not by itself.
  EXPECT_EQ(count("a", "c", "service_dependency"), 1);
  EXPECT_EQ(count("b", "c", "service_dependency"), 1);
  EXPECT_EQ(count("b", "a", "service_dependency"), 1);
  EXPECT_EQ(count("a", "a", "service_dependency"), 0);
  EXPECT_EQ(count("c", "a", "service_dependency"), 0);  // billing has no selector
  EXPECT_EQ(count("cm", "c", "configuration_reference"), 1);
  // No cluster record: no membership, and nodes and namespaces have no parent.
  for (const auto& d : deps) {
    EXPECT_NE(d["dependency_type"], "membership");
    if (d["dependency_type"] == "parent") EXPECT_NE(d["from_resource_type"], "nodes");
  }
}

TEST(K8sRecords, ClusterAndTimes) {
  const json version = {{"major", "1"}, {"minor", "30"}, {"gitVersion", "v1.30.0"}, {"platform", "linux/arm64"}};
  const json cluster = k8s::cluster_record(version, "2026-12-15T10:00:00.5");
  EXPECT_EQ(cluster["uid"], "cluster-v1-30-0");
  EXPECT_EQ(cluster["status"], (json{{"phase", "Active"}}));
  EXPECT_EQ(k8s::k8s_time("2024-05-01T10:20:30Z"), "2024-05-01T10:20:30+00:00");
  EXPECT_EQ(k8s::k8s_time(nullptr), nullptr);
  // Only key names of config maps, in the API's order; binary data is not listed.
  const json cms = k8s::serialize_configmaps(json::parse(R"([{"metadata": {"uid": "u", "name": "n", "namespace": "x"},
      "data": {"z": "1", "a": "2"}, "binaryData": {"b": "AA=="}}])"));
  EXPECT_EQ(cms[0]["data_keys"], json::array({"z", "a"}));
}

// Inside a pod: the API server from the service variables (an IPv6 address in brackets), the
// service account's files with their trailing new lines trimmed, the namespace only when its
// file is there, and a clear refusal outside a pod or without a token.
TEST(K8sClient, InClusterAccessFromTheServiceAccount) {
  using tamber::testing::ScopedEnv;
  using tamber::testing::TempDir;
  using tamber::testing::write_file;
  TempDir account;
  write_file(account / "token", "the-token\n");
  write_file(account / "ca.crt", "-----BEGIN CERTIFICATE-----\n");
  write_file(account / "namespace", "team-a\n");
  {
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "fd00::1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "6443");
    const auto access = tamber::k8s_shared::in_cluster_access(account.path());
    EXPECT_EQ(access.server, "https://[fd00::1]:6443");
    EXPECT_EQ(access.token, "the-token");
    EXPECT_EQ(access.context_namespace, "team-a");
    EXPECT_EQ(access.tls.ca_pem, "-----BEGIN CERTIFICATE-----\n");
  }
  {
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.96.0.1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
    std::filesystem::remove(account / "namespace");
    const auto access = tamber::k8s_shared::in_cluster_access(account.path());
    EXPECT_EQ(access.server, "https://10.96.0.1:443");
    EXPECT_EQ(access.context_namespace, "");
    std::filesystem::remove(account / "token");
    EXPECT_THROW(tamber::k8s_shared::in_cluster_access(account.path()), std::runtime_error);
  }
  ScopedEnv no_host("KUBERNETES_SERVICE_HOST", nullptr);
  try {
    tamber::k8s_shared::in_cluster_access(account.path());
    ADD_FAILURE() << "outside a pod";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Service host/port is not set: not running inside a Kubernetes pod");
  }
}

// The discovery keeps only what the mapping reads of each record; over the shop (every kind and
// every reference between them) the mapping must find exactly what it finds on whole records.
TEST(K8sDependencies, MappingViewsFindWhatWholeRecordsFind) {
  const auto cluster = tamber::testing::FakeCluster::shop();
  const struct {
    const char* key;
    const char* path;
    json (*records)(const json&);
  } kinds[] = {{"nodes", "/api/v1/nodes", k8s::serialize_nodes},
               {"namespaces", "/api/v1/namespaces", k8s::serialize_namespaces},
               {"pods", "/api/v1/pods", k8s::serialize_pods},
               {"deployments", "/apis/apps/v1/deployments", k8s::serialize_deployments},
               {"daemonsets", "/apis/apps/v1/daemonsets", k8s::serialize_daemonsets},
               {"statefulsets", "/apis/apps/v1/statefulsets", k8s::serialize_statefulsets},
               {"replicasets", "/apis/apps/v1/replicasets", k8s::serialize_replicasets},
               {"services", "/api/v1/services", k8s::serialize_services},
               {"ingresses", "/apis/networking.k8s.io/v1/ingresses", k8s::serialize_ingresses},
               {"configmaps", "/api/v1/configmaps", k8s::serialize_configmaps},
               {"secrets", "/api/v1/secrets", k8s::serialize_secrets},
               {"persistentvolumes", "/api/v1/persistentvolumes", k8s::serialize_persistent_volumes},
               {"persistentvolumeclaims", "/api/v1/persistentvolumeclaims", k8s::serialize_persistent_volume_claims},
               {"jobs", "/apis/batch/v1/jobs", k8s::serialize_jobs},
               {"cronjobs", "/apis/batch/v1/cronjobs", k8s::serialize_cronjobs}};
  auto items = [&](const char* path) { return cluster.documents.contains(path) ? cluster.documents[path]["items"] : json::array(); };
  json whole = empty_resources();
  whole["cluster"] = json::array({k8s::cluster_record(cluster.documents["/version"], "2026-12-17T10:00:00")});
  for (const auto& kind : kinds) whole[kind.key] = kind.records(items(kind.path));
  for (const auto& [key, path, kind] : {std::tuple{"gateways", "/apis/gateway.networking.k8s.io/v1/gateways", "Gateway"},
                                        std::tuple{"httproutes", "/apis/gateway.networking.k8s.io/v1/httproutes", "HTTPRoute"},
                                        std::tuple{"tcproutes", "/apis/gateway.networking.k8s.io/v1alpha2/tcproutes", "TCPRoute"},
                                        std::tuple{"grpcroutes", "/apis/gateway.networking.k8s.io/v1alpha2/grpcroutes", "GRPCRoute"}})
    whole[key] = k8s::serialize_gateway_api_resources(items(path), kind);
  k8s::ConfigSources sources;
  sources.configmaps = items("/api/v1/configmaps");
  sources.secrets = items("/api/v1/secrets");

  json views = whole;
  for (auto& [key, list] : views.items())
    for (auto& r : list) r = k8s::mapping_view(r);
  const json expected = k8s::map_k8s_dependencies(whole, sources);
  EXPECT_EQ(k8s::map_k8s_dependencies(views, sources), expected);
  // The records are written straight as text: exactly the wire writer's text of the list.
  std::vector<std::string> pieces;
  EXPECT_EQ(k8s::write_k8s_dependencies(pieces, views, sources), expected.size());
  std::string text = "[";
  for (const auto& piece : pieces) text += piece;
  EXPECT_EQ(text + "]", tamber::wire::dumps(expected));
  // The fixture exercises the mapping: every kind of dependency is among them.
  std::set<std::string> types;
  for (const auto& d : expected) types.insert(d["dependency_type"].get<std::string>());
  for (const char* type : {"membership", "namespace", "scheduling", "storage", "configuration", "controller", "network",
                           "workload_service", "configuration_reference", "tls_certificate", "gateway_route", "route_backend",
                           "gateway_service", "parent"})
    EXPECT_TRUE(types.contains(type)) << type;
}

namespace {

// What the tree reader and the records made of its tree give for a pod page's text.
k8s::PodPage pod_page_through_tree(const std::string& text) {
  const json document = tamber::wire::parse_outside(text);
  k8s::PodPage page;
  const json* items = document.is_object() && document.contains("items") ? &document["items"] : nullptr;
  page.records = k8s::serialize_pods(items ? *items : json::array());
  if (document.is_object() && document.contains("metadata") && document["metadata"].is_object() &&
      document["metadata"].contains("continue") && document["metadata"]["continue"].is_string())
    page.next = document["metadata"]["continue"];
  return page;
}

}  // namespace

// Pods are read from the page's text without its tree; the records must be those the tree gives,
// byte for byte, whatever the page holds.
TEST(K8sPodPages, ReadFromTheTextAsFromTheTree) {
  const auto shop = tamber::testing::FakeCluster::shop();
  json full = {{"kind", "PodList"}, {"metadata", {{"resourceVersion", "7"}, {"continue", "offset-2"}}}, {"items", json::array()}};
  for (int i = 0; i < 2; ++i) full["items"].push_back(tamber::testing::full_pod(i, "shop", "web", "web-config"));
  const std::string cases[] = {
      tamber::wire::dumps(shop.documents["/api/v1/pods"]),
      tamber::wire::dumps(full),
      // A repeated key's last value counts, in its first place; the last "metadata" is all that counts.
      R"({"items": [{"metadata": {"name": "a", "uid": "1", "labels": {"x": "1", "y": "2", "x": "3"}}, "metadata": {"name": "b"}}],
          "metadata": {"continue": "t1"}, "metadata": {"continue": "t2"}})",
      R"({"items": [{"spec": {"volumes": [{"name": "v", "configMap": {"name": "a"}, "configMap": "not an object"}]}}], "items": []})",
      // Values of the wrong kind count as absent; items that are not objects are pods with nothing.
      R"({"items": [{"metadata": "m", "spec": [], "status": 5}, 7, null, [],
                    {"metadata": {"labels": [], "annotations": "a", "ownerReferences": {}, "creationTimestamp": 5},
                     "spec": {"volumes": {}, "containers": [1, {"ports": {}, "resources": "r"}, {"resources": {"requests": 1}}]},
                     "status": {"conditions": [{"lastTransitionTime": null}, "c"]}}]})",
      R"({"items": [{"spec": {"volumes": [{"persistentVolumeClaim": {}, "secret": {"secretName": {"deep": [1, 2]}}}]}}]})",
      // Escapes in keys and values, and numbers typed as the tree types them.
      R"({"items": [{"meta\u0064ata": {"name": "caf\u00e9 \ud83d\ude00 \"q\" \\ \/", "uid": "\u0000"},
                     "spec": {"containers": [{"ports": [{"containerPort": 8080}, {"containerPort": -1}, {"containerPort": 1.5},
                                                        {"containerPort": 1e3}, {"containerPort": 18446744073709551615},
                                                        {"containerPort": 18446744073709551616}, {"containerPort": true}]}]}}]})",
      R"({"metadata": {"continue": 5}, "items": "none"})",
      R"([{"items": [{"metadata": {"name": "x"}}]}])",
      R"("just a string")",
      " \n{\"items\": [{\"status\": {\"phase\": \"Running\", \"conditions\": [{\"type\": \"Ready\", \"lastTransitionTime\": \"2024-05-01T10:20:30Z\"}]}}]} \n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    const k8s::PodPage expected = pod_page_through_tree(text);
    std::string copy = text;
    const k8s::PodPage page = k8s::read_pod_page(copy);
    EXPECT_EQ(tamber::wire::dumps(page.records), tamber::wire::dumps(expected.records));
    EXPECT_EQ(page.next, expected.next);
  }
}

// A page that is not JSON fails as the tree reader fails it, so that a cut answer is never taken
// for a short list: every cut of a page of full pods, and what may follow or break a page.
TEST(K8sPodPages, NotJsonFailsAsInTheTree) {
  json full = {{"kind", "PodList"}, {"metadata", {{"continue", "offset-2"}}}, {"items", json::array()}};
  for (int i = 0; i < 2; ++i) full["items"].push_back(tamber::testing::full_pod(i, "shop", "web", "web-config"));
  const std::string text = tamber::wire::dumps(full);
  std::vector<std::string> broken = {
      R"({"items": []} x)", R"({"items": []}{})", R"({"items": [{"metadata": {"name": "\q"}}]})",
      R"({"items": [{"metadata": {"name": "\ud800"}}]})", "{\"items\": [{\"metadata\": {\"name\": \"\xff\"}}]}",
      "{\"items\": [], \"other\": \"\xc3\"}", R"({"items": [{"spec": {"managedFields": "open}]})", "", "[", "{\"items\": [}"};
  for (std::size_t cut = 0; cut < text.size(); cut += 7) broken.push_back(text.substr(0, cut));
  for (const std::string& bad : broken) {
    SCOPED_TRACE(bad.substr(0, 200) + " (" + std::to_string(bad.size()) + " bytes)");
    EXPECT_THROW(pod_page_through_tree(bad), tamber::wire::OutsideJsonError);
    std::string copy = bad;
    EXPECT_THROW(k8s::read_pod_page(copy), tamber::wire::OutsideJsonError);
  }
}

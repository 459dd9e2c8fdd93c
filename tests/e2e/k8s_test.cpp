// k8s_discover against a fake Kubernetes API server (HTTPS, test CA, bearer token) serving
// objects the test builds, through the development server and the real agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/fake_k8s.hpp"
#include "support/harness.hpp"

using namespace tamber::testing;
using namespace std::chrono_literals;
using tamber::json;

namespace {

struct Kubernetes : ::testing::Test {
  RegisteredAgent agent;
  std::string tmp = agent.dir / "tmp";  // the agent's own temporary folder, watched below
  void SetUp() override {
    std::filesystem::create_directories(tmp);
    agent.start({"--cli", "--debug"}, {{"TMPDIR", tmp}});
  }

  json discover(json request) {
    request["type"] = "k8s_discover";
    const std::size_t before = agent.server.messages("set_k8s_discover_result", 0, 0).size();
    agent.server.send(agent.id, request);
    auto replies = agent.server.messages("set_k8s_discover_result", before + 1, 120);
    if (replies.size() <= before) throw std::runtime_error("no reply: " + agent.agent->log());
    return replies[before]["message"];
  }
};

const json& record(const json& inventory, const char* kind, const std::string& uid) {
  for (const auto& r : inventory["resources"][kind])
    if (r["uid"] == uid) return r;
  throw std::runtime_error(std::string("no ") + kind + " " + uid);
}

bool has_dependency(const json& deps, const std::string& from, const std::string& to, const std::string& type) {
  return std::any_of(deps.begin(), deps.end(), [&](const json& d) {
    return d.value("from_resource_uid", d.value("from_uid", json())) == from && d.value("to_resource_uid", d.value("to_uid", json())) == to &&
           d["dependency_type"] == type;
  });
}

}  // namespace

TEST_F(Kubernetes, DiscoversEveryKindAndTheirDependencies) {
  TempDir dir;
  FakeApiServer api(dir, FakeCluster::shop());
  const json reply = discover({{"kubeconfig_content", api.kubeconfig()}});
  ASSERT_FALSE(reply.contains("error")) << reply.dump().substr(0, 2000);
  // The 1 MiB config map value stays out of the records: the reply is small.
  EXPECT_FALSE(reply.contains("chunked"));
  const json& inv = reply["result"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : inv["resources"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cluster", "nodes", "namespaces", "pods", "deployments", "daemonsets", "statefulsets",
                                            "replicasets", "services", "ingresses", "gateways", "httproutes", "tcproutes", "grpcroutes",
                                            "configmaps", "secrets", "persistentvolumes", "persistentvolumeclaims", "storageclasses",
                                            "jobs", "cronjobs"}));
  EXPECT_EQ(inv["cluster_info"], (json{{"version", {{"major", "1"}, {"minor", "29"}, {"git_version", "v1.29.2+k3s1"}, {"platform", "linux/amd64"}}}}));
  EXPECT_EQ(inv["resources"]["cluster"][0]["uid"], "cluster-v1-29-2-k3s1");

  // Golden records of the kinds with the most rules.
  EXPECT_EQ(record(inv, "pods", "p1"), json::parse(R"({"uid": "p1", "name": "web-7d9-abc", "namespace": "shop",
      "creation_timestamp": "2024-05-01T10:20:30+00:00", "labels": {"app": "web"}, "annotations": {},
      "owner_references": [{"api_version": "apps/v1", "kind": "ReplicaSet", "name": "web-7d9", "uid": "rs1", "controller": true}],
      "spec": {"node_name": "node-1", "restart_policy": "Always", "service_account": "default",
               "volumes": [{"name": "conf", "config_map_name": "web-config"}, {"name": "conf-again", "config_map_name": "web-config"},
                           {"name": "data", "pvc_claim_name": "data-claim"}, {"name": "creds", "secret_name": "web-secret"}, {"name": "scratch"}],
               "containers": [{"name": "web", "image": "shop/web:1.2", "ports": [{"container_port": 8080, "protocol": "TCP"}],
                               "resources": {"requests": {"cpu": "100m"}, "limits": {"memory": "128Mi"}}}]},
      "status": {"phase": "Running", "pod_ip": "10.42.0.7", "host_ip": "10.0.0.5",
                 "conditions": [{"type": "Ready", "status": "True", "last_transition_time": "2024-05-01T10:20:30+00:00"}],
                 "container_statuses": []}})"));
  EXPECT_EQ(record(inv, "pods", "p3")["spec"]["volumes"], json::array());
  EXPECT_EQ(record(inv, "services", "sv1")["spec"]["ports"][0]["target_port"], "8080");
  EXPECT_EQ(record(inv, "services", "sv2")["spec"]["ports"][0]["target_port"], "postgres");
  EXPECT_FALSE(record(inv, "services", "sv1").contains("status"));
  EXPECT_EQ(record(inv, "configmaps", "cm1")["data_keys"], json::array({"backend", "mode"}));
  EXPECT_FALSE(record(inv, "configmaps", "cm1").contains("data"));
  EXPECT_EQ(record(inv, "secrets", "se1"), json::parse(R"({"uid": "se1", "name": "web-secret", "namespace": "shop",
      "creation_timestamp": "2024-05-01T10:20:30+00:00", "labels": {}, "annotations": {}, "type": "Opaque",
      "data_keys": ["db_password", "service_url"]})"));
  EXPECT_EQ(record(inv, "persistentvolumeclaims", "pvc1")["spec"]["volume_name"], "pv-1");
  EXPECT_FALSE(record(inv, "persistentvolumeclaims", "pvc2")["spec"].contains("volume_name"));
  EXPECT_EQ(record(inv, "persistentvolumes", "pv1")["spec"]["claim_ref"], (json{{"name", "data-claim"}, {"namespace", "shop"}, {"uid", "pvc1"}}));
  EXPECT_EQ(record(inv, "ingresses", "in1")["spec"], json::parse(R"({"rules": [{"host": "shop.example", "paths": [{"path": "/",
      "path_type": "Prefix", "service_name": "web", "service_port": 80}]}], "tls": [{"hosts": ["shop.example"], "secret_name": "tls-cert"}]})"));
  EXPECT_EQ(record(inv, "httproutes", "hr1")["backend_refs"].size(), 4u);
  EXPECT_EQ(record(inv, "httproutes", "hr1")["creation_timestamp"], "2024-05-01T10:20:30Z");  // Gateway API text kept
  EXPECT_EQ(record(inv, "nodes", "n1")["status"]["node_info"]["kubelet_version"], "v1.29.2");
  EXPECT_EQ(record(inv, "cronjobs", "cj1")["status"]["last_schedule_time"], "2024-05-01T10:20:30+00:00");

  // The other kinds, whole.
  const std::string T = "2024-05-01T10:20:30+00:00";
  auto meta = [&](const std::string& uid, const std::string& name, const std::string& ns, json labels = json::object()) {
    json m = {{"uid", uid}, {"name", name}};
    if (!ns.empty()) m["namespace"] = ns;
    m["creation_timestamp"] = T;
    m["labels"] = labels;
    m["annotations"] = json::object();
    return m;
  };
  auto with = [](json base, json more) {
    for (auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  auto controlled_by = [](const char* kind, const char* name, const char* uid) {
    return json::array({{{"api_version", "apps/v1"}, {"kind", kind}, {"name", name}, {"uid", uid}, {"controller", true}}});
  };
  EXPECT_EQ(record(inv, "namespaces", "ns1"), with(meta("ns1", "shop", ""), {{"status", {{"phase", "Active"}}}}));
  EXPECT_EQ(record(inv, "nodes", "n1"),
            with(meta("n1", "node-1", ""),
                 json::parse(R"({"spec": {"pod_cidr": "10.42.0.0/24", "provider_id": "k3s://node-1", "unschedulable": null},
                   "status": {"phase": null, "conditions": [{"type": "Ready", "status": "True",
                   "last_heartbeat_time": "2024-05-01T10:20:30+00:00", "message": "kubelet is ready"}],
                   "addresses": [{"type": "InternalIP", "address": "10.0.0.5"}],
                   "node_info": {"architecture": "amd64", "kernel_version": "6.1.0", "os_image": "Debian GNU/Linux 12",
                     "operating_system": "linux", "container_runtime_version": "containerd://1.7", "kubelet_version": "v1.29.2"},
                   "allocatable": {"cpu": "2", "memory": "3Gi"}, "capacity": {"cpu": "2", "memory": "4Gi", "pods": "110"}}})")));
  EXPECT_EQ(record(inv, "deployments", "d1"),
            with(meta("d1", "web", "shop", {{"app", "web"}}),
                 json::parse(R"({"spec": {"replicas": 1, "selector": {"app": "web"}},
                   "status": {"ready_replicas": 1, "available_replicas": 1, "replicas": 1}})")));
  EXPECT_EQ(record(inv, "replicasets", "rs1"),
            with(meta("rs1", "web-7d9", "shop", {{"app", "web"}}),
                 {{"owner_references", controlled_by("Deployment", "web", "d1")},
                  {"spec", {{"replicas", 1}, {"selector", {{"app", "web"}}}}},
                  {"status", {{"replicas", nullptr}, {"ready_replicas", nullptr}, {"available_replicas", nullptr}}}}));
  EXPECT_EQ(record(inv, "statefulsets", "s1"),
            with(meta("s1", "db", "shop"), json::parse(R"({"spec": {"replicas": 1, "selector": {"app": "db"}, "service_name": "db"},
                   "status": {"replicas": null, "ready_replicas": null, "current_replicas": null}})")));
  EXPECT_EQ(record(inv, "daemonsets", "ds1"),
            with(meta("ds1", "agent", "kube-system"), json::parse(R"({"spec": {"selector": {"app": "agent"}},
                   "status": {"current_number_scheduled": 1, "desired_number_scheduled": 1, "number_ready": 1}})")));
  EXPECT_EQ(record(inv, "jobs", "j1"),
            with(meta("j1", "nightly-123", "shop"),
                 {{"owner_references", controlled_by("CronJob", "nightly", "cj1")},
                  {"spec", {{"parallelism", 1}, {"completions", 1}, {"backoff_limit", 6}}},
                  {"status", {{"conditions", json::array()}, {"succeeded", 1}, {"failed", nullptr}}}}));
  EXPECT_EQ(record(inv, "cronjobs", "cj1"),
            with(meta("cj1", "nightly", "shop"), json::parse(R"({"spec": {"schedule": "0 3 * * *", "suspend": false,
                   "concurrency_policy": "Forbid"}, "status": {"last_schedule_time": "2024-05-01T10:20:30+00:00"}})")));
  EXPECT_EQ(record(inv, "services", "sv2"),
            with(meta("sv2", "db", "shop"), json::parse(R"({"spec": {"type": "ClusterIP", "cluster_ip": "10.43.0.2",
                   "selector": {"app": "db"}, "ports": [{"name": "main", "port": 80, "target_port": "postgres", "protocol": "TCP"}]}})")));
  EXPECT_EQ(record(inv, "configmaps", "cm1"), with(meta("cm1", "web-config", "shop"), {{"data_keys", {"backend", "mode"}}}));
  EXPECT_EQ(record(inv, "persistentvolumes", "pv1"),
            with(meta("pv1", "pv-1", ""), json::parse(R"({"spec": {"capacity": {"storage": "1Gi"}, "access_modes": ["ReadWriteOnce"],
                   "storage_class_name": "standard", "reclaim_policy": "Delete",
                   "claim_ref": {"name": "data-claim", "namespace": "shop", "uid": "pvc1"}}, "status": {"phase": "Bound"}})")));
  EXPECT_EQ(record(inv, "persistentvolumeclaims", "pvc2"),
            with(meta("pvc2", "pending", "shop"), json::parse(R"({"spec": {"access_modes": ["ReadWriteOnce"], "resources": {},
                   "storage_class_name": null}, "status": {"phase": null}})")));
  EXPECT_EQ(record(inv, "storageclasses", "sc1"),
            with(meta("sc1", "standard", ""), json::parse(R"({"provisioner": "example.com/local-path", "parameters": {},
                   "reclaim_policy": "Delete", "volume_binding_mode": "WaitForFirstConsumer"})")));
  EXPECT_EQ(record(inv, "gateways", "gw1"),
            json::parse(R"({"uid": "gw1", "name": "shop-gw", "namespace": "shop", "creation_timestamp": "2024-05-01T10:20:30Z",
              "labels": {}, "annotations": {}, "spec": {"gatewayClassName": "example-class", "listeners": [{"name": "http", "port": 80,
              "protocol": "HTTP"}]}, "status": {"conditions": []}, "listeners": [{"name": "http", "port": 80, "protocol": "HTTP"}]})"));
  EXPECT_EQ(record(inv, "httproutes", "hr1")["parent_refs"], json::parse(R"([{"name": "shop-gw"}])"));
  EXPECT_EQ(record(inv, "cluster", "cluster-v1-29-2-k3s1"),
            with(json{{"uid", "cluster-v1-29-2-k3s1"}, {"name", "kubernetes-cluster"}, {"creation_timestamp", inv["timestamp"]},
                      {"labels", json::object()}, {"annotations", json::object()}},
                 {{"version", inv["cluster_info"]["version"]}, {"status", {{"phase", "Active"}}}}));

  // Every dependency type.
  const json& deps = inv["dependencies"];
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"n1", "cluster-v1-29-2-k3s1", "membership"}, {"d1", "ns1", "namespace"},   {"p3", "ns1", "namespace"},
      {"p1", "n1", "scheduling"},                   {"p1", "pvc1", "storage"},    {"pvc1", "pv1", "storage"},
      {"p1", "cm1", "configuration"},               {"p1", "se1", "configuration"}, {"rs1", "p1", "controller"},
      {"d1", "rs1", "controller"},                  {"cj1", "j1", "controller"},  {"s1", "p2", "controller"},
      {"cm1", "sv3", "configuration_reference"},    {"cm1", "sv4", "configuration_reference"},
      {"se1", "sv2", "configuration_reference"},    {"sv1", "p1", "network"},     {"in1", "sv1", "network"},
      {"sv1", "d1", "workload_service"},            {"sv2", "s1", "workload_service"},
      {"sv1", "sv3", "service_dependency"},         {"sv2", "sv3", "service_dependency"}, {"sv1", "sv4", "service_dependency"},
      {"in1", "se2", "tls_certificate"},            {"hr1", "gw1", "gateway_route"}, {"hr1", "sv4", "route_backend"},
      {"gw1", "sv5", "gateway_service"},            {"p2", "s1", "parent"},       {"p1", "ns1", "parent"}, {"ns1", "cluster-v1-29-2-k3s1", "parent"}};
  for (const auto& [from, to, type] : expected) EXPECT_TRUE(has_dependency(deps, from, to, type)) << from << " -> " << to << " " << type;
  // A pod of a replica set gets no namespace record of its own; no service depends on itself;
  // the secret's password key and the TLS secret are never read.
  EXPECT_FALSE(has_dependency(deps, "p1", "ns1", "namespace"));
  EXPECT_FALSE(has_dependency(deps, "sv3", "sv3", "service_dependency"));
  EXPECT_FALSE(has_dependency(deps, "se1", "sv3", "configuration_reference"));
  EXPECT_FALSE(has_dependency(deps, "se2", "sv3", "configuration_reference"));
  const auto p1_conf = std::count_if(deps.begin(), deps.end(), [](const json& d) {
    return d.value("from_resource_uid", json()) == "p1" && d["to_resource_uid"] == "cm1" && d["dependency_type"] == "configuration";
  });
  EXPECT_EQ(p1_conf, 2);  // mounted twice
  for (const auto& d : deps)
    if (d["dependency_type"] == "parent" && d["from_uid"] == "p2") EXPECT_EQ(d["description"], "pods db-0 belongs to statefulsets db");
  // Secret values never leave the agent, not even in its log.
  EXPECT_EQ(agent.agent->log().find("http://db:5432"), std::string::npos);
}

TEST_F(Kubernetes, MissingApisAndForbiddenListsLeaveOnlyTheirListsEmpty) {
  TempDir dir;
  FakeCluster cluster = FakeCluster::shop(false);
  cluster.forbid("/api/v1/secrets");
  FakeApiServer api(dir, cluster);
  const json reply = discover({{"kubeconfig_content", api.kubeconfig()}, {"deployment_location", "outside"}});
  ASSERT_FALSE(reply.contains("error"));
  const json& resources = reply["result"]["resources"];
  for (const char* kind : {"gateways", "httproutes", "tcproutes", "grpcroutes", "secrets"}) EXPECT_EQ(resources[kind], json::array()) << kind;
  EXPECT_EQ(resources["pods"].size(), 3u);
  EXPECT_EQ(resources["configmaps"].size(), 2u);
  const std::string log = agent.agent->log();
  EXPECT_NE(log.find("Gateway API HTTPRoutes are not available on this cluster - skipping"), std::string::npos);
  EXPECT_NE(log.find("Failed to get secrets: 403"), std::string::npos);
}

TEST_F(Kubernetes, RefusedRequestsRunNothing) {
  // No kubeconfig for an agent outside the cluster.
  EXPECT_EQ(discover(json::object()), (json{{"type", "set_k8s_discover_result"}, {"result", json::object()},
                                           {"error", "No kubeconfig content provided for external agent deployment"}}));
  // A kubeconfig whose user runs a program: refused before anything runs.
  const std::string marker = agent.dir / "exec-ran";
  const std::string exec_config =
      "apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n    server: https://127.0.0.1:1\n"
      "contexts:\n- name: c\n  context:\n    cluster: k\n    user: u\nusers:\n- name: u\n  user:\n    exec:\n      command: /usr/bin/touch\n"
      "      args: [\"" + marker + "\"]\n      apiVersion: client.authentication.k8s.io/v1\n";
  const json refused = discover({{"kubeconfig_content", exec_config}});
  EXPECT_EQ(refused["result"], json::object());
  EXPECT_NE(refused["error"].get<std::string>().find("exec"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A file reference is refused too; so is text that is not a kubeconfig.
  const json file_ref = discover({{"kubeconfig_content", "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: https://h\n"
                                                         "    certificate-authority: /etc/shadow\ncontexts:\n- name: c\n  context:\n    cluster: k\n"}});
  EXPECT_NE(file_ref["error"].get<std::string>().find("certificate-authority"), std::string::npos);
  EXPECT_TRUE(discover({{"kubeconfig_content", "{{{ not yaml"}}).contains("error"));
  // Inside a cluster without its environment: the in-cluster set-up fails, any kubeconfig ignored.
  const json inside = discover({{"deployment_location", "inside"}, {"kubeconfig_content", exec_config}});
  EXPECT_NE(inside["error"].get<std::string>().find("not running inside a Kubernetes pod"), std::string::npos);
  // Nothing was written: the agent's temporary folder is still empty.
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) ADD_FAILURE() << "written: " << entry.path();
}

TEST_F(Kubernetes, LargeListsArriveInPagesAndEveryObjectOnce) {
  // More pods and config maps than one page holds: every one is listed exactly once, through
  // pages that follow the server's continue tokens, and the config maps of later pages still
  // feed the dependency mapping.
  TempDir dir;
  FakeApiServer api(dir, FakeCluster::synthetic(1, 1201, 4, 1003));  // one namespace: names resolve
  const json reply = discover({{"kubeconfig_content", api.kubeconfig()}, {"deployment_location", "outside"}});
  ASSERT_FALSE(reply.contains("error")) << reply["error"];
  const json& resources = reply["result"]["resources"];
  for (const auto& [kind, count] : {std::pair<const char*, std::size_t>{"pods", 1201}, {"configmaps", 1003}, {"services", 4}}) {
    std::set<std::string> uids;
    for (const auto& r : resources[kind]) uids.insert(r["uid"].get<std::string>());
    EXPECT_EQ(resources[kind].size(), count) << kind;
    EXPECT_EQ(uids.size(), count) << kind;
  }
  EXPECT_EQ(resources["pods"].back()["name"], "pod-1200");
  // The last config map (cm-1002, on the third page) names svc-(1002*7 % 4) = svc-2.
  EXPECT_TRUE(has_dependency(reply["result"]["dependencies"], "cm-uid-1002", "svc-uid-2", "configuration_reference"))
      << "a config map of a later page was not analysed";
  const std::string requests = api.requests();
  EXPECT_NE(requests.find("/api/v1/pods?limit=500\n"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/api/v1/pods?limit=500&continue=offset-500\n"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/api/v1/pods?limit=500&continue=offset-1000\n"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("continue=offset-1500"), std::string::npos) << requests;
}

#include "support/fake_k8s.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/base64.hpp"

namespace tamber::testing {

namespace {

using namespace std::chrono_literals;

const char* CREATED = "2024-05-01T10:20:30Z";

std::string b64(const std::string& s) { return base64::encode(s); }

}  // namespace

json k8s_object(const std::string& uid, const std::string& name, const std::string& ns, json labels) {
  json meta = {{"uid", uid}, {"name", name}, {"creationTimestamp", CREATED}};
  if (!ns.empty()) meta["namespace"] = ns;
  if (!labels.is_null()) meta["labels"] = labels;
  return {{"metadata", meta}};
}

void FakeCluster::add(const std::string& path, json object) {
  if (!documents.contains(path)) documents[path] = {{"kind", "List"}, {"items", json::array()}};
  documents[path]["items"].push_back(std::move(object));
}

void FakeCluster::forbid(const std::string& path) {
  if (!documents.contains("__forbidden__")) documents["__forbidden__"] = json::array();
  documents["__forbidden__"].push_back(path);
}

FakeCluster FakeCluster::shop(bool with_gateway_api) {
  FakeCluster c;
  c.set("/version", {{"major", "1"}, {"minor", "29"}, {"gitVersion", "v1.29.2+k3s1"}, {"platform", "linux/amd64"}, {"goVersion", "go1.21"}});
  json node = k8s_object("n1", "node-1");
  node["spec"] = {{"podCIDR", "10.42.0.0/24"}, {"providerID", "k3s://node-1"}};
  node["status"] = {{"conditions", {{{"type", "Ready"}, {"status", "True"}, {"lastHeartbeatTime", CREATED}, {"message", "kubelet is ready"}}}},
                    {"addresses", {{{"type", "InternalIP"}, {"address", "10.0.0.5"}}}},
                    {"nodeInfo", {{"architecture", "amd64"}, {"kernelVersion", "6.1.0"}, {"osImage", "Debian GNU/Linux 12"},
                                  {"operatingSystem", "linux"}, {"containerRuntimeVersion", "containerd://1.7"}, {"kubeletVersion", "v1.29.2"}}},
                    {"allocatable", {{"cpu", "2"}, {"memory", "3Gi"}}},
                    {"capacity", {{"cpu", "2"}, {"memory", "4Gi"}, {"pods", "110"}}}};
  c.add("/api/v1/nodes", node);
  for (auto [uid, name] : {std::pair{"ns1", "shop"}, std::pair{"ns2", "kube-system"}}) {
    json ns = k8s_object(uid, name);
    ns["status"] = {{"phase", "Active"}};
    c.add("/api/v1/namespaces", ns);
  }
  auto owned = [](json o, const std::string& kind, const std::string& uid, const std::string& name) {
    o["metadata"]["ownerReferences"] = {{{"apiVersion", "apps/v1"}, {"kind", kind}, {"name", name}, {"uid", uid}, {"controller", true}}};
    return o;
  };
  json deployment = k8s_object("d1", "web", "shop", {{"app", "web"}});
  deployment["spec"] = {{"replicas", 1}, {"selector", {{"matchLabels", {{"app", "web"}}}}}};
  deployment["status"] = {{"replicas", 1}, {"readyReplicas", 1}, {"availableReplicas", 1}};
  c.add("/apis/apps/v1/deployments", deployment);
  json rs = owned(k8s_object("rs1", "web-7d9", "shop", {{"app", "web"}}), "Deployment", "d1", "web");
  rs["spec"] = {{"replicas", 1}, {"selector", {{"matchLabels", {{"app", "web"}}}}}};
  c.add("/apis/apps/v1/replicasets", rs);
  json web_pod = owned(k8s_object("p1", "web-7d9-abc", "shop", {{"app", "web"}}), "ReplicaSet", "rs1", "web-7d9");
  web_pod["spec"] = {{"nodeName", "node-1"},
                     {"restartPolicy", "Always"},
                     {"serviceAccount", "default"},
                     {"volumes", {{{"name", "conf"}, {"configMap", {{"name", "web-config"}}}},
                                  {{"name", "conf-again"}, {"configMap", {{"name", "web-config"}}}},
                                  {{"name", "data"}, {"persistentVolumeClaim", {{"claimName", "data-claim"}}}},
                                  {{"name", "creds"}, {"secret", {{"secretName", "web-secret"}}}},
                                  {{"name", "scratch"}, {"emptyDir", json::object()}}}},
                     {"containers", {{{"name", "web"}, {"image", "shop/web:1.2"}, {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}}}},
                                      {"resources", {{"requests", {{"cpu", "100m"}}}, {"limits", {{"memory", "128Mi"}}}}}}}}};
  web_pod["status"] = {{"phase", "Running"}, {"podIP", "10.42.0.7"}, {"hostIP", "10.0.0.5"},
                       {"conditions", {{{"type", "Ready"}, {"status", "True"}, {"lastTransitionTime", CREATED}}}}};
  c.add("/api/v1/pods", web_pod);
  json sts = k8s_object("s1", "db", "shop");
  sts["spec"] = {{"replicas", 1}, {"selector", {{"matchLabels", {{"app", "db"}}}}}, {"serviceName", "db"}};
  c.add("/apis/apps/v1/statefulsets", sts);
  json db_pod = owned(k8s_object("p2", "db-0", "shop", {{"app", "db"}}), "StatefulSet", "s1", "db");
  db_pod["spec"] = {{"nodeName", "node-1"}};
  c.add("/api/v1/pods", db_pod);
  json lone = k8s_object("p3", "debug", "shop");
  lone["spec"] = json::object();
  c.add("/api/v1/pods", lone);
  auto service = [&](const std::string& uid, const std::string& name, json selector, json target) {
    json s = k8s_object(uid, name, "shop");
    s["spec"] = {{"type", "ClusterIP"}, {"clusterIP", "10.43.0." + uid.substr(2)}, {"ports", {{{"name", "main"}, {"port", 80}, {"targetPort", target}, {"protocol", "TCP"}}}}};
    if (!selector.is_null()) s["spec"]["selector"] = selector;
    c.add("/api/v1/services", s);
  };
  service("sv1", "web", {{"app", "web"}}, 8080);
  service("sv2", "db", {{"app", "db"}}, "postgres");
  service("sv3", "orders", {{"app", "orders"}}, 8080);
  service("sv4", "api", nullptr, 8080);
  service("sv5", "shop-gateway", nullptr, 8443);
  json cm = k8s_object("cm1", "web-config", "shop");
  cm["data"] = {{"backend", "orders:8080/api"}, {"mode", "fast"}};
  c.add("/api/v1/configmaps", cm);
  json big = k8s_object("cm2", "big", "shop");
  big["data"] = {{"blob", std::string(1 << 20, 'x')}};
  c.add("/api/v1/configmaps", big);
  json secret = k8s_object("se1", "web-secret", "shop");
  secret["type"] = "Opaque";
  secret["data"] = {{"db_password", b64("orders")}, {"service_url", b64("http://db:5432")}};
  c.add("/api/v1/secrets", secret);
  json tls = k8s_object("se2", "tls-cert", "shop");
  tls["type"] = "kubernetes.io/tls";
  tls["data"] = {{"tls.crt", b64("certificate")}, {"config_url", b64("orders")}};
  c.add("/api/v1/secrets", tls);
  json pvc = k8s_object("pvc1", "data-claim", "shop");
  pvc["spec"] = {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", "1Gi"}}}}}, {"storageClassName", "standard"}, {"volumeName", "pv-1"}};
  pvc["status"] = {{"phase", "Bound"}};
  c.add("/api/v1/persistentvolumeclaims", pvc);
  json pending_claim = k8s_object("pvc2", "pending", "shop");
  pending_claim["spec"] = {{"accessModes", {"ReadWriteOnce"}}};
  c.add("/api/v1/persistentvolumeclaims", pending_claim);
  json pv = k8s_object("pv1", "pv-1");
  pv["spec"] = {{"capacity", {{"storage", "1Gi"}}}, {"accessModes", {"ReadWriteOnce"}}, {"storageClassName", "standard"},
                {"persistentVolumeReclaimPolicy", "Delete"}, {"claimRef", {{"name", "data-claim"}, {"namespace", "shop"}, {"uid", "pvc1"}}}};
  pv["status"] = {{"phase", "Bound"}};
  c.add("/api/v1/persistentvolumes", pv);
  json sc = k8s_object("sc1", "standard");
  sc["provisioner"] = "example.com/local-path";
  sc["reclaimPolicy"] = "Delete";
  sc["volumeBindingMode"] = "WaitForFirstConsumer";
  c.add("/apis/storage.k8s.io/v1/storageclasses", sc);
  json ingress = k8s_object("in1", "shop", "shop");
  ingress["spec"] = {{"rules", {{{"host", "shop.example"},
                                 {"http", {{"paths", {{{"path", "/"}, {"pathType", "Prefix"},
                                                       {"backend", {{"service", {{"name", "web"}, {"port", {{"number", 80}}}}}}}}}}}}}}},
                     {"tls", {{{"hosts", {"shop.example"}}, {"secretName", "tls-cert"}}}}};
  c.add("/apis/networking.k8s.io/v1/ingresses", ingress);
  json cron = k8s_object("cj1", "nightly", "shop");
  cron["spec"] = {{"schedule", "0 3 * * *"}, {"suspend", false}, {"concurrencyPolicy", "Forbid"}};
  cron["status"] = {{"lastScheduleTime", CREATED}};
  c.add("/apis/batch/v1/cronjobs", cron);
  json job = owned(k8s_object("j1", "nightly-123", "shop"), "CronJob", "cj1", "nightly");
  job["spec"] = {{"parallelism", 1}, {"completions", 1}, {"backoffLimit", 6}};
  job["status"] = {{"succeeded", 1}};
  c.add("/apis/batch/v1/jobs", job);
  json ds = k8s_object("ds1", "agent", "kube-system");
  ds["spec"] = {{"selector", {{"matchLabels", {{"app", "agent"}}}}}};
  ds["status"] = {{"currentNumberScheduled", 1}, {"desiredNumberScheduled", 1}, {"numberReady", 1}};
  c.add("/apis/apps/v1/daemonsets", ds);
  if (with_gateway_api) {
    json gw = k8s_object("gw1", "shop-gw", "shop");
    gw["spec"] = {{"gatewayClassName", "example-class"}, {"listeners", {{{"name", "http"}, {"port", 80}, {"protocol", "HTTP"}}}}};
    gw["status"] = {{"conditions", json::array()}};
    c.add("/apis/gateway.networking.k8s.io/v1/gateways", gw);
    json route = k8s_object("hr1", "shop-route", "shop");
    route["spec"] = {{"parentRefs", {{{"name", "shop-gw"}}}},
                     {"rules", {{{"backendRefs", {{{"name", "web"}, {"port", 80}}, {{"name", "api"}, {"port", 80}}}}},
                                {{"backendRefs", {{{"name", "orders"}, {"port", 80}}, {{"name", "db"}, {"port", 5432}}}}}}}};
    c.add("/apis/gateway.networking.k8s.io/v1/httproutes", route);
    c.set("/apis/gateway.networking.k8s.io/v1alpha2/tcproutes", {{"items", json::array()}});
    c.set("/apis/gateway.networking.k8s.io/v1alpha2/grpcroutes", {{"items", json::array()}});
  }
  return c;
}

json full_pod(int i, const std::string& ns, const std::string& app, const std::string& config_map) {
  const std::string n = std::to_string(i);
  const std::string replica_set = app + "-7d9f8b6c5d";
  const std::string ip = "10.42." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
  const std::string image = "registry.example.com/team/" + app + ":1.4.2";
  json env = json::array(), env_fields = json::object();
  for (int k = 0; k < 12; ++k) {
    env.push_back({{"name", "VAR_" + std::to_string(k)}, {"value", "value-" + std::to_string(k) + "-" + std::string(20, 'x')}});
    env_fields["k:{\"name\":\"VAR_" + std::to_string(k) + "\"}"] = {{".", json::object()}, {"f:name", json::object()}, {"f:value", json::object()}};
  }
  auto probe = [](const char* path, int period) {
    return json{{"httpGet", {{"path", path}, {"port", 8080}, {"scheme", "HTTP"}}}, {"initialDelaySeconds", 10}, {"periodSeconds", period},
                {"timeoutSeconds", 1}, {"successThreshold", 1}, {"failureThreshold", 3}};
  };
  json container = {
      {"name", "main"},
      {"image", image},
      {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}}, {{"containerPort", 9090}, {"protocol", "TCP"}, {"name", "metrics"}}}},
      {"env", env},
      {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}, {"limits", {{"cpu", "1"}, {"memory", "512Mi"}}}}},
      {"volumeMounts", {{{"name", "conf"}, {"mountPath", "/etc/app"}},
                        {{"name", "kube-api-access-abcde"}, {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"}, {"readOnly", true}}}},
      {"livenessProbe", probe("/healthz", 10)},
      {"readinessProbe", probe("/ready", 5)},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"},
      {"imagePullPolicy", "IfNotPresent"}};
  json managed = {
      {{"manager", "kube-controller-manager"}, {"operation", "Update"}, {"apiVersion", "v1"}, {"time", "2026-11-30T10:00:00Z"},
       {"fieldsType", "FieldsV1"},
       {"fieldsV1", {{"f:metadata", {{"f:labels", {{"f:app", json::object()}, {"f:pod-template-hash", json::object()}, {"f:team", json::object()}}},
                                     {"f:ownerReferences", {{"k:{\"uid\":\"rs\"}", json::object()}}}}},
                     {"f:spec", {{"f:containers", {{"k:{\"name\":\"main\"}", {{"f:env", env_fields}}}}}}}}}},
      {{"manager", "kubelet"}, {"operation", "Update"}, {"apiVersion", "v1"}, {"time", "2026-11-30T10:00:05Z"}, {"fieldsType", "FieldsV1"},
       {"subresource", "status"},
       {"fieldsV1", {{"f:status", {{"f:conditions", json::object()}, {"f:containerStatuses", json::object()}, {"f:hostIP", json::object()},
                                   {"f:phase", json::object()}, {"f:podIP", json::object()}, {"f:startTime", json::object()}}}}}}};
  json conditions = json::array();
  for (const char* type : {"Initialized", "Ready", "ContainersReady", "PodScheduled"})
    conditions.push_back({{"type", type}, {"status", "True"}, {"lastProbeTime", nullptr}, {"lastTransitionTime", "2026-11-30T10:00:05Z"}});
  json pod;
  pod["metadata"] = {
      {"uid", "8c1f2a3b-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n},
      {"name", replica_set + "-" + n},
      {"generateName", replica_set + "-"},
      {"namespace", ns},
      {"labels", {{"app", app}, {"pod-template-hash", "7d9f8b6c5d"}, {"app.kubernetes.io/name", app}, {"app.kubernetes.io/instance", "prod"},
                  {"app.kubernetes.io/version", "1.4.2"}, {"team", "payments"}}},
      {"annotations", {{"kubectl.kubernetes.io/restartedAt", "2026-11-30T10:00:00Z"}, {"prometheus.io/scrape", "true"},
                       {"prometheus.io/port", "9090"}, {"checksum/config", std::string(64, 'a')}}},
      {"resourceVersion", "123456"},
      {"creationTimestamp", "2026-11-30T10:00:00Z"},
      {"ownerReferences", {{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", replica_set}, {"uid", "rs-uid-" + app},
                            {"controller", true}, {"blockOwnerDeletion", true}}}},
      {"managedFields", managed}};
  pod["spec"] = {
      {"volumes", {{{"name", "conf"}, {"configMap", {{"name", config_map}, {"defaultMode", 420}}}},
                   {{"name", "kube-api-access-abcde"},
                    {"projected", {{"sources", {{{"serviceAccountToken", {{"expirationSeconds", 3607}, {"path", "token"}}}},
                                                {{"configMap", {{"name", "kube-root-ca.crt"}, {"items", {{{"key", "ca.crt"}, {"path", "ca.crt"}}}}}}}}},
                                   {"defaultMode", 420}}}}}},
      {"containers", {container}},
      {"restartPolicy", "Always"},
      {"terminationGracePeriodSeconds", 30},
      {"dnsPolicy", "ClusterFirst"},
      {"serviceAccountName", "default"},
      {"serviceAccount", "default"},
      {"nodeName", "node-0"},
      {"securityContext", json::object()},
      {"schedulerName", "default-scheduler"},
      {"tolerations", {{{"key", "node.kubernetes.io/not-ready"}, {"operator", "Exists"}, {"effect", "NoExecute"}, {"tolerationSeconds", 300}},
                       {{"key", "node.kubernetes.io/unreachable"}, {"operator", "Exists"}, {"effect", "NoExecute"}, {"tolerationSeconds", 300}}}},
      {"priority", 0},
      {"enableServiceLinks", true},
      {"preemptionPolicy", "PreemptLowerPriority"}};
  pod["status"] = {
      {"phase", "Running"},
      {"conditions", conditions},
      {"hostIP", "10.0.0.5"},
      {"podIP", ip},
      {"podIPs", {{{"ip", ip}}}},
      {"startTime", "2026-11-30T10:00:00Z"},
      {"containerStatuses", {{{"name", "main"},
                              {"state", {{"running", {{"startedAt", "2026-11-30T10:00:04Z"}}}}},
                              {"lastState", json::object()},
                              {"ready", true},
                              {"restartCount", 0},
                              {"image", image},
                              {"imageID", "registry.example.com/team/" + app + "@sha256:" + std::string(64, 'b')},
                              {"containerID", "containerd://" + std::string(64, 'c')},
                              {"started", true}}}},
      {"qosClass", "Burstable"}};
  return pod;
}

FakeCluster FakeCluster::synthetic(int namespaces, int pods, int services, int configmaps, bool full_pods) {
  FakeCluster c;
  c.set("/version", {{"major", "1"}, {"minor", "30"}, {"gitVersion", "v1.30.0"}, {"platform", "linux/amd64"}});
  auto ns_of = [&](int i) { return "ns-" + std::to_string(i % namespaces); };
  for (int n = 0; n < namespaces; ++n) c.add("/api/v1/namespaces", k8s_object("ns-uid-" + std::to_string(n), "ns-" + std::to_string(n)));
  for (int s = 0; s < services; ++s) {
    json svc = k8s_object("svc-uid-" + std::to_string(s), "svc-" + std::to_string(s), ns_of(s));
    svc["spec"] = {{"type", "ClusterIP"}, {"selector", {{"app", "app-" + std::to_string(s)}}}, {"ports", {{{"port", 80}, {"targetPort", 8080}}}}};
    c.add("/api/v1/services", svc);
  }
  for (int p = 0; p < pods; ++p) {
    if (full_pods) {
      c.add("/api/v1/pods", full_pod(p, ns_of(p), "app-" + std::to_string(p % services), "cm-" + std::to_string(p % configmaps)));
      continue;
    }
    json pod = k8s_object("pod-uid-" + std::to_string(p), "pod-" + std::to_string(p), ns_of(p), {{"app", "app-" + std::to_string(p % services)}});
    pod["spec"] = {{"nodeName", "node-0"}, {"containers", {{{"name", "main"}, {"image", "app:1"}}}},
                   {"volumes", {{{"name", "conf"}, {"configMap", {{"name", "cm-" + std::to_string(p % configmaps)}}}}}}};
    pod["status"] = {{"phase", "Running"}};
    c.add("/api/v1/pods", pod);
  }
  for (int m = 0; m < configmaps; ++m) {
    json cm = k8s_object("cm-uid-" + std::to_string(m), "cm-" + std::to_string(m), ns_of(m));
    cm["data"] = {{"upstream", "http://svc-" + std::to_string((m * 7) % services) + ":80/"}, {"level", "info"}};
    c.add("/api/v1/configmaps", cm);
  }
  json node = k8s_object("node-uid-0", "node-0");
  c.add("/api/v1/nodes", node);
  return c;
}

FakeApiServer::FakeApiServer(const TempDir& dir, const FakeCluster& cluster)
    : dir_(dir / "k8s"), ca_((std::filesystem::create_directories(dir / "k8s"), make_test_ca(dir / "k8s"))), port_file_(dir / "k8s/port") {
  write_file(dir_ + "/documents.json", cluster.documents.dump());
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", std::string(TESTS_SOURCE_DIR) + "/e2e/fixtures/k8s_api.py", port_file_, ca_.server_cert,
                               ca_.server_key, FAKE_K8S_TOKEN, dir_ + "/documents.json"},
      std::map<std::string, std::string>{}, dir_ + "/server.log");
  // Up to two minutes: the server reads every document first, and a benchmark's cluster of full
  // pods is hundreds of megabytes.
  for (int i = 0; i < 4800 && !std::filesystem::exists(port_file_) && process_->running(); ++i) std::this_thread::sleep_for(25ms);
  if (!std::filesystem::exists(port_file_)) throw std::runtime_error("fake API server did not start: " + process_->log());
  port_ = std::stoi(read_file(port_file_));
  add_log_canary(FAKE_K8S_TOKEN);
}

std::string FakeApiServer::kubeconfig() const {
  return "apiVersion: v1\nkind: Config\ncurrent-context: test\nclusters:\n- name: fake\n  cluster:\n    server: https://127.0.0.1:" +
         std::to_string(port_) + "\n    certificate-authority-data: " + base64::encode(read_file(ca_.ca_cert)) +
         "\ncontexts:\n- name: test\n  context:\n    cluster: fake\n    user: tester\n    namespace: shop\nusers:\n- name: tester\n  user:\n    token: " +
         FAKE_K8S_TOKEN + "\n";
}

std::string FakeApiServer::requests() const {
  return std::filesystem::exists(port_file_ + ".log") ? read_file(port_file_ + ".log") : "";
}

}  // namespace tamber::testing

#include "k8s_shared/k8s_client.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/base64.hpp"
#include "support/outside_json.hpp"
#include "support/text.hpp"

namespace tamber::k8s_shared {

namespace {

const std::size_t KUBECONFIG_LIMIT = 4u << 20;

YAML::Node named(const YAML::Node& list, const std::string& name, const char* what) {
  if (list && list.IsSequence())
    for (const auto& entry : list)
      if (entry["name"] && entry["name"].as<std::string>() == name) return entry;
  throw std::invalid_argument(std::string("kubeconfig: no ") + what + " named " + name);
}

std::string decoded(const YAML::Node& node, const char* field) {
  const auto bytes = base64::decode(node.as<std::string>());
  if (!bytes) throw std::invalid_argument(std::string("kubeconfig: ") + field + " is not base64");
  return *bytes;
}

}  // namespace

ClusterAccess parse_kubeconfig(const std::string& text) {
  if (text.size() > KUBECONFIG_LIMIT) throw std::invalid_argument("kubeconfig larger than 4 MiB");
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::invalid_argument(std::string("kubeconfig is not valid YAML: ") + e.what());
  }
  if (!root.IsMap()) throw std::invalid_argument("kubeconfig is not a YAML mapping");
  if (!root["current-context"]) throw std::invalid_argument("kubeconfig has no current-context");
  const std::string current = root["current-context"].as<std::string>();
  const YAML::Node context = named(root["contexts"], current, "context")["context"];
  if (!context || !context["cluster"]) throw std::invalid_argument("kubeconfig: context " + current + " names no cluster");
  const YAML::Node cluster = named(root["clusters"], context["cluster"].as<std::string>(), "cluster")["cluster"];
  YAML::Node user;
  if (context["user"]) user = named(root["users"], context["user"].as<std::string>(), "user")["user"];

  for (const char* refused : {"exec", "auth-provider", "tokenFile", "client-certificate", "client-key", "username", "password"})
    if (user && user[refused]) throw std::invalid_argument(std::string("kubeconfig user field ") + refused + " is not supported: only inline credentials are accepted");
  for (const char* refused : {"certificate-authority", "proxy-url"})
    if (cluster && cluster[refused]) throw std::invalid_argument(std::string("kubeconfig cluster field ") + refused + " is not supported: only inline data is accepted");

  ClusterAccess access;
  if (!cluster || !cluster["server"]) throw std::invalid_argument("kubeconfig cluster has no server");
  access.server = cluster["server"].as<std::string>();
  while (!access.server.empty() && access.server.back() == '/') access.server.pop_back();
  if (!access.server.starts_with("https://") && !access.server.starts_with("http://"))
    throw std::invalid_argument("kubeconfig server must be an http(s) URL");
  if (cluster["certificate-authority-data"]) access.tls.ca_pem = decoded(cluster["certificate-authority-data"], "certificate-authority-data");
  if (cluster["insecure-skip-tls-verify"] && cluster["insecure-skip-tls-verify"].as<bool>()) access.tls.verify = false;
  if (user) {
    if (user["client-certificate-data"]) access.tls.cert_pem = decoded(user["client-certificate-data"], "client-certificate-data");
    if (user["client-key-data"]) access.tls.key_pem = decoded(user["client-key-data"], "client-key-data");
    if (user["token"]) access.token = user["token"].as<std::string>();
  }
  if (context["namespace"]) access.context_namespace = context["namespace"].as<std::string>();
  return access;
}

ClusterAccess in_cluster_access(const std::string& root) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port)
    throw std::runtime_error("Service host/port is not set: not running inside a Kubernetes pod");
  auto read = [&](const std::string& name) {
    std::ifstream in(root + "/" + name);
    if (!in) throw std::runtime_error("Service account file " + root + "/" + name + " cannot be read");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ClusterAccess access;
  const std::string h = host;
  access.server = "https://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
  access.token = text::trim(read("token"));
  access.tls.ca_pem = read("ca.crt");
  try {
    access.context_namespace = text::trim(read("namespace"));
  } catch (const std::exception&) {
  }
  return access;
}

json K8sClient::get(const std::string& path) const { return wire::parse_outside(get_text(path)); }

std::string K8sClient::get_text(const std::string& path) const {
  http::Request req;
  req.url = access_.server + path;
  req.timeout = std::chrono::seconds(60);
  req.max_body = 512u << 20;
  req.headers.push_back({"Accept", "application/json"});
  if (!access_.token.empty()) req.headers.push_back({"Authorization", "Bearer " + access_.token});
  if (access_.server.starts_with("https://")) req.client_tls = access_.tls;
  http::Response res = http::request(req);
  if (res.status >= 400) {
    std::string detail;
    try {
      const json body = wire::parse_outside(res.body);
      if (body.is_object() && body.contains("message") && body["message"].is_string()) detail = body["message"].get<std::string>();
    } catch (const std::exception&) {
    }
    throw K8sApiError(res.status, std::to_string(res.status) + " " + res.reason + (detail.empty() ? "" : ": " + detail));
  }
  return std::move(res.body);
}

}  // namespace tamber::k8s_shared

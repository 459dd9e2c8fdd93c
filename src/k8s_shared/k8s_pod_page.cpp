// Pod pages through an on-demand parser: it walks the text once, copies out only the fields a
// record keeps and passes over the rest. The records come out exactly as serialize_pods makes
// them of the page's tree: a repeated key's last value counts, a value of the wrong kind counts
// as absent, and every value that is copied whole (a number, a label map) goes through our own
// reader, so that it is typed as the tree would type it. The one difference is in what is passed
// over: there the parser checks that strings close and brackets balance, not every byte of the
// grammar, which an API server's own writer never gets wrong.
#include <simdjson.h>

#include <optional>

#include "k8s_shared/k8s_records.hpp"
#include "support/outside_json.hpp"

namespace tamber::k8s_shared {

namespace {

namespace od = simdjson::ondemand;
using Kind = od::json_type;

[[noreturn]] void not_json() { throw wire::OutsideJsonError("answer is not JSON (or nests too deep)"); }

json whole(od::value v) {
  std::string_view raw;
  switch (v.type()) {
    case Kind::string: return std::string(std::string_view(v.get_string()));
    case Kind::object: raw = od::object(v.get_object()).raw_json(); break;
    case Kind::array: raw = od::array(v.get_array()).raw_json(); break;
    default: raw = v.raw_json_token(); break;
  }
  auto parsed = wire::parse(raw);
  if (!parsed) not_json();
  return std::move(*parsed);
}

// Calls on(key, value) for each member when v is an object.
template <typename F>
void fields(od::value v, F&& on) {
  if (v.type() != Kind::object) return;
  for (auto field : od::object(v.get_object())) {
    const std::string_view key = field.unescaped_key();
    on(key, od::value(field.value()));
  }
}

template <typename F>
json each(od::value v, F&& record) {
  json out = json::array();
  if (v.type() == Kind::array)
    for (od::value item : od::array(v.get_array())) out.push_back(record(item));
  return out;
}

json map_of(od::value v) { return v.type() == Kind::object ? whole(v) : json::object(); }

// The member's value, null when it is absent; nullopt when v is no object.
std::optional<json> member_of(od::value v, std::string_view key) {
  if (v.type() != Kind::object) return std::nullopt;
  json out;
  fields(v, [&](std::string_view k, od::value x) {
    if (k == key) out = whole(x);
  });
  return out;
}

json owner(od::value o) {
  json api_version, kind, name, uid, controller;
  fields(o, [&](std::string_view k, od::value x) {
    if (k == "apiVersion") api_version = whole(x);
    else if (k == "kind") kind = whole(x);
    else if (k == "name") name = whole(x);
    else if (k == "uid") uid = whole(x);
    else if (k == "controller") controller = whole(x);
  });
  return json{{"api_version", std::move(api_version)}, {"kind", std::move(kind)}, {"name", std::move(name)},
              {"uid", std::move(uid)},                 {"controller", std::move(controller)}};
}

json volume(od::value v) {
  json name;
  std::optional<json> claim, config_map, secret;
  fields(v, [&](std::string_view k, od::value x) {
    if (k == "name") name = whole(x);
    else if (k == "persistentVolumeClaim") claim = member_of(x, "claimName");
    else if (k == "configMap") config_map = member_of(x, "name");
    else if (k == "secret") secret = member_of(x, "secretName");
  });
  json e = {{"name", std::move(name)}};
  if (claim) e["pvc_claim_name"] = std::move(*claim);
  if (config_map) e["config_map_name"] = std::move(*config_map);
  if (secret) e["secret_name"] = std::move(*secret);
  return e;
}

json container(od::value c) {
  json name, image, ports = json::array(), resources = json::object();
  fields(c, [&](std::string_view k, od::value x) {
    if (k == "name") name = whole(x);
    else if (k == "image") image = whole(x);
    else if (k == "ports") {
      ports = each(x, [](od::value p) {
        json port, protocol;
        fields(p, [&](std::string_view pk, od::value px) {
          if (pk == "containerPort") port = whole(px);
          else if (pk == "protocol") protocol = whole(px);
        });
        return json{{"container_port", std::move(port)}, {"protocol", std::move(protocol)}};
      });
    } else if (k == "resources") {
      if (x.type() != Kind::object) {
        resources = json::object();
        return;
      }
      json requests = json::object(), limits = json::object();
      fields(x, [&](std::string_view rk, od::value rx) {
        if (rk == "requests") requests = map_of(rx);
        else if (rk == "limits") limits = map_of(rx);
      });
      resources = {{"requests", std::move(requests)}, {"limits", std::move(limits)}};
    }
  });
  return json{{"name", std::move(name)}, {"image", std::move(image)}, {"ports", std::move(ports)}, {"resources", std::move(resources)}};
}

json condition(od::value c) {
  json type, status, changed;
  fields(c, [&](std::string_view k, od::value x) {
    if (k == "type") type = whole(x);
    else if (k == "status") status = whole(x);
    else if (k == "lastTransitionTime") changed = k8s_time(whole(x));
  });
  return json{{"type", std::move(type)}, {"status", std::move(status)}, {"last_transition_time", std::move(changed)}};
}

struct Metadata {
  json uid, name, ns, created, labels = json::object(), annotations = json::object(), owners = json::array();
};
struct Spec {
  json node_name, restart_policy, service_account, volumes = json::array(), containers = json::array();
};
struct Status {
  json phase, pod_ip, host_ip, conditions = json::array();
};

json pod(od::value o) {
  Metadata m;
  Spec s;
  Status st;
  fields(o, [&](std::string_view k, od::value x) {
    if (k == "metadata") {
      m = Metadata{};
      fields(x, [&](std::string_view mk, od::value mx) {
        if (mk == "uid") m.uid = whole(mx);
        else if (mk == "name") m.name = whole(mx);
        else if (mk == "namespace") m.ns = whole(mx);
        else if (mk == "creationTimestamp") m.created = k8s_time(whole(mx));
        else if (mk == "labels") m.labels = map_of(mx);
        else if (mk == "annotations") m.annotations = map_of(mx);
        else if (mk == "ownerReferences") m.owners = each(mx, owner);
      });
    } else if (k == "spec") {
      s = Spec{};
      fields(x, [&](std::string_view sk, od::value sx) {
        if (sk == "nodeName") s.node_name = whole(sx);
        else if (sk == "restartPolicy") s.restart_policy = whole(sx);
        else if (sk == "serviceAccount") s.service_account = whole(sx);
        else if (sk == "volumes") s.volumes = each(sx, volume);
        else if (sk == "containers") s.containers = each(sx, container);
      });
    } else if (k == "status") {
      st = Status{};
      fields(x, [&](std::string_view tk, od::value tx) {
        if (tk == "phase") st.phase = whole(tx);
        else if (tk == "podIP") st.pod_ip = whole(tx);
        else if (tk == "hostIP") st.host_ip = whole(tx);
        else if (tk == "conditions") st.conditions = each(tx, condition);
      });
    }
  });
  json r = json::object();
  r.get_ref<json::object_t&>().reserve(9);
  r["uid"] = std::move(m.uid);
  r["name"] = std::move(m.name);
  r["namespace"] = std::move(m.ns);
  r["creation_timestamp"] = std::move(m.created);
  r["labels"] = std::move(m.labels);
  r["annotations"] = std::move(m.annotations);
  r["owner_references"] = std::move(m.owners);
  r["spec"] = {{"node_name", std::move(s.node_name)},
               {"restart_policy", std::move(s.restart_policy)},
               {"service_account", std::move(s.service_account)},
               {"volumes", std::move(s.volumes)},
               {"containers", std::move(s.containers)}};
  r["status"] = {{"phase", std::move(st.phase)},
                 {"pod_ip", std::move(st.pod_ip)},
                 {"host_ip", std::move(st.host_ip)},
                 {"conditions", std::move(st.conditions)},
                 {"container_statuses", json::array()}};
  return r;
}

}  // namespace

PodPage read_pod_page(std::string& text) {
  if (text.size() > wire::MAX_OUTSIDE_JSON)
    throw wire::OutsideJsonError("answer of " + std::to_string(text.size()) + " bytes is over the limit of " +
                                 std::to_string(wire::MAX_OUTSIDE_JSON));
  PodPage page;
  // The parser reads in blocks and may read up to its padding past the end.
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  try {
    // One parser per page: its buffers go with the page instead of staying at the largest size
    // ever seen.
    od::parser parser;
    od::document doc = parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity()));
    if (doc.type() != Kind::object) {
      // Not a list: no items, as the tree would have it, once the text is found to be JSON.
      if (!wire::parse(text)) not_json();
      return page;
    }
    for (auto field : od::object(doc.get_object())) {
      const std::string_view key = field.unescaped_key();
      od::value v = field.value();
      if (key == "items") {
        page.records = each(v, pod);
      } else if (key == "metadata") {
        page.next.clear();
        if (auto next = member_of(v, "continue"); next && next->is_string()) page.next = next->get<std::string>();
      }
    }
    // Past the end of the list only the end of the text may come.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) not_json();
  } catch (const simdjson::simdjson_error& e) {
    throw wire::OutsideJsonError(std::string("answer is not JSON: ") + e.what());
  }
  return page;
}

}  // namespace tamber::k8s_shared

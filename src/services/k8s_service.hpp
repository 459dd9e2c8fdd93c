#pragma once
// The services layer's name for the Kubernetes discovery.
#include "k8s_shared/k8s_discovery.hpp"

namespace tamber::services {
using K8sService = k8s_shared::K8sDiscoveryService;
}  // namespace tamber::services

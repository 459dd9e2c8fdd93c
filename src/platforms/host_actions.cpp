#include "platforms/host_actions.hpp"

#include "platforms/host.hpp"

namespace tamber::platforms {

Command privileged(Command argv) {
  if (!running_privileged()) argv.insert(argv.begin(), "sudo");
  return argv;
}

}  // namespace tamber::platforms

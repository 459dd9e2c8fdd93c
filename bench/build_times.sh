#!/usr/bin/env bash
# Build times of a commit from a clean clone, with the compiler cache off: the demo's targets
# (the agent and the development server), then everything else the test command builds, then a
# one-file change (a handler's source touched) rebuilt for the agent and for everything.
#   bench/build_times.sh [COMMIT] [EXTRA CMAKE ARGS...]
# Prints seconds for each step. Two jobs, as scripts/setup builds.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-HEAD}
shift || true
work=$(mktemp -d /tmp/tamberline-build-times.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/src"
git -C "$work/src" checkout -q "$commit"
export CCACHE_DISABLE=1
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  printf '%d.%d' $(((end - start) / 1000000000)) $(((end - start) / 100000000 % 10))
}
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
echo "commit $(git -C "$work/src" rev-parse --short HEAD)"
echo "configure done; building with -j2"
echo "agent + development server: $(seconds ninja -C "$work/build" -j2 tamberline-agent tamberline-devserver) s"
echo "everything else:            $(seconds ninja -C "$work/build" -j2) s"
touch "$work/src/src/communication/handlers/call.cpp"
echo "one file, agent only:       $(seconds ninja -C "$work/build" -j2 tamberline-agent) s"
touch "$work/src/src/communication/handlers/call.cpp"
echo "one file, everything:       $(seconds ninja -C "$work/build" -j2) s"

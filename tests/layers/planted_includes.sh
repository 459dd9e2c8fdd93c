#!/bin/sh
# Each include that breaks the layers, planted in a copy of the sources, must stop the layer
# check with its own reason; the sources as they are must pass it.
# Usage: planted_includes.sh <source dir> <check script>
set -u
src=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

run_check() { cmake -DSOURCE_DIR="$1" -P "$check" 2>&1; }

if ! out=$(run_check "$src"); then
  echo "FAIL: the sources as they are do not pass:"; echo "$out"; exit 1
fi

# file | line to plant | words the reason must contain
while IFS='|' read -r file line reason; do
  [ -z "$file" ] && continue
  rm -rf "$work/src" && cp -r "$src" "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%s\n' "$line" >> "$work/src/$file"
  if out=$(run_check "$work/src"); then
    echo "FAIL: $file with $line passed"; failures=$((failures + 1))
  elif ! printf '%s' "$out" | grep -q "$file: .*$reason"; then
    echo "FAIL: $file with $line: not for \"$reason\":"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok: $file with $line"
  fi
done <<'CASES'
support/log.hpp|#include "platforms/process.hpp"|a layer above it
platforms/process.hpp|#include "services/result_cache.hpp"|a layer above it
services/docker_service.cpp|#include "commands/system_commands.hpp"|a layer above it
services/result_cache.cpp|#include "communication/connection.hpp"|a layer above it
commands/system_commands.cpp|#include "runtime/function_registry.hpp"|a folder beside it
runtime/function_registry.cpp|#include "commands/system_commands.hpp"|a folder beside it
metrics/metric_store.cpp|#include "k8s_shared/k8s_discovery.hpp"|a folder beside it
metadata.cpp|#include "cli.hpp"|a layer above it
config.cpp|#include "service.hpp"|a layer above it
commands/system_assets.cpp|#include "platforms/linux/procfs.hpp"|a system's own code
communication/connection.cpp|#include "platforms/posix/unix_secure_ipc.hpp"|a system's own code
communication/handlers/resource_command.cpp|#include "communication/connection.hpp"|through its context
communication/handlers/update.cpp|#include "communication/dispatcher.hpp"|through its context
user_agent/commands.cpp|#include "communication/connection.hpp"|only the dispatcher
user_agent/commands.cpp|#include "communication/handlers/webrtc.hpp"|only the dispatcher
user_agent/commands.cpp|#include "service.hpp"|a layer above it
runtime/functions/scripting/terminal.cpp|#include <unistd.h>|behind the platform seam
tray/menu.cpp|#include "support/log.hpp"|in no layer
CASES

[ "$failures" -eq 0 ] || { echo "$failures planted includes were not stopped"; exit 1; }

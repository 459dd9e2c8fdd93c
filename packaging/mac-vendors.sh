#!/bin/sh
# Builds the vendor table from Debian's copy of the IEEE OUI registry:
# a "# updated <UTC time>" line, then "<OUI>\t<organisation>" lines sorted by OUI.
set -eu
in=$1
out=$2
stamp="$(dirname "$in")/.lastupdate"
mkdir -p "$(dirname "$out")"
{
  if [ -f "$stamp" ]; then
    printf '# updated %s\n' "$(date -u -d "@$(cat "$stamp")" +%Y-%m-%dT%H:%M:%SZ)"
  fi
  tr -d '\r' <"$in" | awk -F'\t' '/\(base 16\)/ { split($1, f, " "); print f[1] "\t" $NF }' | LC_ALL=C sort -u -k1,1
} >"$out.tmp"
mv "$out.tmp" "$out"

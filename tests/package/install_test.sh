#!/bin/bash
# Builds the Debian package from a build tree and installs, upgrades and purges it in a
# throwaway root with the real dpkg. The maintainer scripts must act on that root alone.
# Usage: install_test.sh BUILD_DIR [--sanitizer-build]
set -euo pipefail
build=$(cd "$1" && pwd)
sanitizer_build=0
[[ "${2:-}" == --sanitizer-build ]] && sanitizer_build=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/log" >&2 2>/dev/null || true; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$work/out" >>"$work/log" 2>&1)
pkg=$(ls "$work"/out/tamberline-agent_*_"$(dpkg --print-architecture)".deb)
echo "package: $(basename "$pkg")"
# Remote control's module comes in a package of its own (built where the media framework's
# development files are): the agent's own package must not pull the framework in.
rc_pkg=$(ls "$work"/out/tamberline-agent-remote-control_*_"$(dpkg --print-architecture)".deb 2>/dev/null || true)
if dpkg-deb -f "$pkg" Depends | grep -qi gstreamer; then fail "the agent's package depends on the media framework"; fi
if [ -n "$rc_pkg" ]; then
  echo "package: $(basename "$rc_pkg")"
  dpkg-deb -c "$rc_pkg" | awk '{print $1, $6}' | grep -qxF -- "-rw-r--r-- ./usr/lib/tamberline-agent/libtamberline-webrtc.so" \
    || fail "the remote-control package lacks its module"
  rc_depends=$(dpkg-deb -f "$rc_pkg" Depends)
  for needed in "tamberline-agent (= " gstreamer1.0-plugins-bad gstreamer1.0-nice; do
    grep -qF -- "$needed" <<<"$rc_depends" || fail "the remote-control package does not depend on $needed"
  done
fi

contents=$(dpkg-deb -c "$pkg" | awk '{print $1, $6}')
for expected in \
  "-rwxr-xr-x ./usr/bin/tamberline-agent" \
  "-rw-r--r-- ./usr/lib/systemd/system/tamberline-agent.service" \
  "-rw-r--r-- ./usr/share/tamberline-agent/cache/mac-vendors.txt"; do
  grep -qxF -- "$expected" <<<"$contents" || fail "package lacks '$expected'"
done
dpkg-deb --fsys-tarfile "$pkg" | tar -xO ./usr/bin/tamberline-agent >"$work/agent"
if readelf -S "$work/agent" | grep -q '\.debug_info'; then fail "binary is not stripped"; fi
# A root daemon that parses what the network sends is built hardened: a position-independent
# executable, relocations read-only and bound at start, stack canaries, fortified libc calls.
# (each listing is read whole first: grep -q leaving a pipe early would fail it under pipefail)
header=$(readelf -h "$work/agent"); segments=$(readelf -l "$work/agent"); dynamic=$(readelf -d "$work/agent")
symbols=$(readelf -W --dyn-syms "$work/agent")
grep -q 'Type: *DYN' <<<"$header" || fail "binary is not position-independent"
grep -q 'GNU_RELRO' <<<"$segments" || fail "binary has no RELRO segment"
grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "binary is not bound at start (-z now)"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "binary has no stack protector"
# (a sanitizer build leaves _FORTIFY_SOURCE out: the sanitizer checks those calls itself)
((sanitizer_build)) || grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "binary is not built with _FORTIFY_SOURCE"

unit=$(dpkg-deb --fsys-tarfile "$pkg" | tar -xO ./usr/lib/systemd/system/tamberline-agent.service)
for line in "Environment=CONFIG_DIR=/etc/tamberline-agent" "Restart=on-failure" "Type=notify" "WatchdogSec=60" \
            "ConfigurationDirectory=tamberline-agent" "ConfigurationDirectoryMode=0700" \
            "StateDirectory=tamberline-agent" "StateDirectoryMode=0700" \
            "WantedBy=multi-user.target"; do
  grep -qxF "$line" <<<"$unit" || fail "unit lacks '$line'"
done
# Children (operators' scripts, terminals) get the usual umask, not the agent's private one.
if grep -q '^UMask=' <<<"$unit"; then fail "unit sets a UMask that scripts and terminals would inherit"; fi
if command -v systemd-analyze >/dev/null; then
  sed "s#^ExecStart=.*#ExecStart=$(command -v true)#" <<<"$unit" >"$work/tamberline-agent.service"
  systemd-analyze verify "$work/tamberline-agent.service" >>"$work/log" 2>&1 || fail "systemd-analyze rejects the unit"
fi

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
host_had_config=0
[ -e /etc/tamberline-agent ] && host_had_config=1
dpkg_root() {
  dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-not-root --force-depends "$@" >>"$work/log" 2>&1
}

dpkg_root -i "$pkg"
listed=$(dpkg --root="$root" -L tamberline-agent)
for path in /usr/bin/tamberline-agent /usr/lib/systemd/system/tamberline-agent.service \
            /usr/share/tamberline-agent/cache/mac-vendors.txt; do
  grep -qxF "$path" <<<"$listed" || fail "dpkg -L lacks $path"
  [ -f "$root$path" ] || fail "$path not installed"
done
for dir in /etc/tamberline-agent /var/lib/tamberline-agent; do
  [ "$(stat -c %a "$root$dir")" = 700 ] || fail "$dir is not 0700"
done
[ "$host_had_config" = 1 ] || [ ! -e /etc/tamberline-agent ] || fail "postinst touched the host's /etc"
"$root/usr/bin/tamberline-agent" --version | grep -q "^Tamberline Agent version: " || fail "installed binary does not run"
if [ -n "$rc_pkg" ]; then
  dpkg_root -i "$rc_pkg"
  # Where the agent looks for it: ../lib/tamberline-agent/ from its executable.
  [ -f "$root/usr/bin/../lib/tamberline-agent/libtamberline-webrtc.so" ] || fail "the module is not beside the agent"
  dpkg_root --purge tamberline-agent-remote-control
  [ ! -e "$root/usr/lib/tamberline-agent" ] || fail "purging the remote-control package left its directory"
fi

# An upgrade over itself keeps the registration; a purge removes it with everything else.
printf '[agent]\njwt = "x"\n' >"$root/etc/tamberline-agent/config.toml"
chmod 0644 "$root/etc/tamberline-agent/config.toml"
dpkg_root -i "$pkg"
[ -f "$root/etc/tamberline-agent/config.toml" ] || fail "upgrade lost config.toml"
[ "$(stat -c %a "$root/etc/tamberline-agent/config.toml")" = 600 ] || fail "config.toml is readable by others"
dpkg_root --remove tamberline-agent
[ ! -e "$root/usr/bin/tamberline-agent" ] || fail "remove left the binary"
[ -f "$root/etc/tamberline-agent/config.toml" ] || fail "remove dropped the registration"
dpkg_root --purge tamberline-agent
[ ! -e "$root/etc/tamberline-agent" ] && [ ! -e "$root/var/lib/tamberline-agent" ] || fail "purge left state behind"
echo "PASS"

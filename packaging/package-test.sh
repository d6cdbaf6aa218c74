#!/usr/bin/env bash
# ./run package-test: the Debian package as a person meets it, on this machine (needs root).
#
#   packaging/package-test.sh BUILD
#
# BUILD is the package-test preset's build (the package wired to a loopback reference backend,
# with that backend and the database generator). It makes the package there, installs it with
# apt-get, runs the demo (demo/demo.sh) with the installed /usr/bin/vuvovuvad: sign-in and one
# scan, then packaging/package-test-session.sh inside the demo's session (a vuvovuvad://callback
# address through xdg-open, --reset --yes, the throwaway home checked), purges the package and
# lists what is left of it under /usr and /etc. Exits 1 when anything is left or a step fails.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$(cd "${1:?usage: package-test.sh BUILD}" && pwd)"
say() { printf '==> %s\n' "$*" >&2; }
die() {
    printf 'package-test: %s\n' "$*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "installing the package needs root."
if dpkg-query -W -f='${Status}' vuvovuvad 2>/dev/null | grep -q 'install ok installed'; then
    die "the vuvovuvad package is installed already; purge it first (apt-get purge vuvovuvad)."
fi

say "making the package"
rm -f "$build"/vuvovuvad_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(find "$build" -maxdepth 1 -name 'vuvovuvad_*.deb' -print -quit)"
[ -n "$deb" ] || die "cpack made no package in $build."

installed=0
files="$(mktemp)"
cleanup() {
    local status=$?
    if [ "$installed" -eq 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq vuvovuvad >/dev/null 2>&1 || true
    fi
    rm -f "$files"
    exit "$status"
}
trap cleanup EXIT

say "installing $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "$deb" >/dev/null
installed=1
dpkg -L vuvovuvad >"$files"
[ -x /usr/bin/vuvovuvad ] || die "the package installed no /usr/bin/vuvovuvad."

say "the installed agent at work (demo/demo.sh --agent /usr/bin/vuvovuvad)"
bash "$root/demo/demo.sh" --build "$build" --agent /usr/bin/vuvovuvad \
    --after "$here/package-test-session.sh"

say "purging the package"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq vuvovuvad >/dev/null
installed=0

# Every file the package brought must be gone; folders other packages share stay.
left=""
while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        dpkg -S "$path" >/dev/null 2>&1 && continue
        [ -n "$(ls -A "$path")" ] && continue
    fi
    left="$left$path"$'\n'
done <"$files"
left="$left$(find /usr /etc -xdev \( -iname '*vuvovuvad*' -o -iname '*vuvo-collect*' \) 2>/dev/null)"
# The desktop's MIME cache, rebuilt by dpkg's trigger, must have forgotten the entry.
if grep -qs 'com\.vuvovuvad\.agent' /usr/share/applications/mimeinfo.cache; then
    left="$left"$'\n'"/usr/share/applications/mimeinfo.cache (still names the entry)"
fi
left="$(printf '%s' "$left" | sed '/^$/d' | sort -u)"
if [ -n "$left" ]; then
    printf 'Left under /usr and /etc after the purge:\n%s\n' "$left" >&2
    die "the purge left files behind."
fi
say "after --reset and the purge nothing of the agent is left under /usr, /etc or the home"

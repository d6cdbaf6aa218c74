#!/usr/bin/env bash
# ./run package-test: the Debian package as a person meets it, on this machine (needs root).
#
#   packaging/package-test.sh BUILD
#
# BUILD is the package-test preset's build (the package wired to a loopback reference backend,
# with that backend and the database generator). It makes the package there, installs it with
# apt-get, runs the demo (demo/demo.sh) with the installed /usr/bin/vuvovuvad: sign-in and one
# scan, then packaging/package-test-session.sh inside the demo's session (a vuvovuvad://callback
# address through xdg-open, the update to a newer package, --reset --yes, the throwaway home
# checked), purges the package and lists what is left of it under /usr and /etc. Exits 1 when
# anything is left or a step fails.
#
# The update: the package is built with a fresh minisign key and the backend's feed; a package of
# the next patch version, built the same way and signed with that key, is what the backend's feed
# offers. The installed agent must find it on a scheduled check and install it as a package is
# updated, `pkexec apt-get install` of the verified file, with the real pkexec and polkit
# (packaging/with-polkit.sh gives them a system message bus), and come back as that version.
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

for tool in minisign unshare dbus-daemon pkexec; do
    command -v "$tool" >/dev/null || die "$tool is missing (./run setup installs it)."
done
updates="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-package-updates.XXXXXX")"
mkdir -p "$updates/packages"
api_host="$(sed -n 's/^API_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
newer="${version%.*}.$((${version##*.} + 1))"
minisign -G -W -p "$updates/release.pub" -s "$updates/release.key" >/dev/null

# make_package [VERSION]: the Debian package of the build as VERSION (the project's without one),
# wired to the feed and its key; prints its path.
make_package() {
    local changelog="$root/CHANGELOG.md"
    if [ -n "${1:-}" ]; then
        changelog="$build/changelog-$1.md"
        python3 "$root/demo/fake-release.py" changelog --changelog "$root/CHANGELOG.md" \
            --version "$1" --out "$changelog" "$1"
    fi
    cmake -S "$root" -B "$build" -DSUPublicEDKey="$(sed -n 2p "$updates/release.pub")" \
        -DSUFeedURL="https://$api_host/updates/feed.json" -DCFBundleShortVersionString="${1:-}" \
        -DVUVO_CHANGELOG="$changelog" >/dev/null
    # What the package holds (cpack builds nothing itself).
    cmake --build "$build" --parallel "${VUVO_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
        --target vuvovuvad vuvo-collect vuvo_metainfo vuvo_changelog vuvo_manuals >/dev/null
    rm -f "$build"/vuvovuvad_*.deb
    (cd "$build" && cpack -G DEB >/dev/null)
    find "$build" -maxdepth 1 -name 'vuvovuvad_*.deb' -print -quit
}

say "making the package of $newer for the update, and signing it"
newer_deb="$(make_package "$newer")"
[ -n "$newer_deb" ] || die "cpack made no package of $newer in $build."
mv "$newer_deb" "$updates/packages/"
newer_deb="$updates/packages/$(basename "$newer_deb")"
minisign -S -s "$updates/release.key" -m "$newer_deb" -t "file:$(basename "$newer_deb")" >/dev/null
python3 "$root/demo/fake-release.py" feed --out "$updates/feed.json" --package "$newer_deb" \
    --format deb --version "$newer" --build 0 \
    --url "https://$api_host/updates/packages/$(basename "$newer_deb")"
minisign -S -s "$updates/release.key" -m "$updates/feed.json" >/dev/null

say "making the package"
deb="$(make_package)"
[ -n "$deb" ] || die "cpack made no package in $build."

installed=0
files="$(mktemp)"
cleanup() {
    local status=$?
    if [ "$installed" -eq 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq vuvovuvad >/dev/null 2>&1 || true
    fi
    rm -f "$files"
    rm -rf "$updates"
    exit "$status"
}
trap cleanup EXIT

say "installing $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "$deb" >/dev/null
installed=1
dpkg -L vuvovuvad >"$files"
[ -x /usr/bin/vuvovuvad ] || die "the package installed no /usr/bin/vuvovuvad."

say "the installed agent at work (demo/demo.sh --agent /usr/bin/vuvovuvad), updated to $newer"
# The first scheduled check a second after the start.
VUVO_UPDATE_CHECK_DELAY_SECONDS=1 VUVO_PACKAGE_TEST_UPDATE="$newer" \
    bash "$here/with-polkit.sh" bash "$root/demo/demo.sh" --build "$build" \
    --agent /usr/bin/vuvovuvad --update-dir "$updates" --after "$here/package-test-session.sh"
installed_version="$(dpkg-query -W -f='${Version}' vuvovuvad)"
[ "$installed_version" = "$newer" ] ||
    die "the package installed is $installed_version, not $newer."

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

#!/usr/bin/env bash
# The per-user install and a simulated update, against a throwaway home:
#   1. `cmake --install` of this build lays out the tree; its desktop entry and AppStream metadata
#      pass the validators
#   2. version A installs: ~/.local/lib/vuvovuvad/A, current -> A, ~/.local/bin/vuvovuvad, the
#      desktop entry running it, the scheme handler registered; the program runs
#   3. version B installs beside A and becomes current; A stays; the program runs
#   4. version C, which does not start, is switched to and back: B is current again, C is gone
#   5. version D installs: A, older than the version before, goes
#   6. uninstall leaves nothing in the home
#
#   per-user-install-test.sh BUILD SOURCE IDENTIFIER VERSION
set -euo pipefail

build="$1"
source="$2"
id="$3"
version="$4"
installer="$source/packaging/install-user.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-per-user.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
unset XDG_DATA_DIRS XDG_CURRENT_DESKTOP
mkdir -p "$HOME"

failures=0
check() { # check DESCRIPTION CONDITION...
    local description="$1"
    shift
    if "$@"; then
        printf 'ok: %s\n' "$description"
    else
        printf 'FAILED: %s\n' "$description"
        failures=$((failures + 1))
    fi
}

# 1. The install tree, staged so that the install registers nothing.
DESTDIR="$work/stage" cmake --install "$build" --prefix /tree >"$work/install.out"
tree="$work/stage/tree"
check "the tree holds bin/vuvovuvad" test -x "$tree/bin/vuvovuvad"
check "the desktop entry is named after the identifier" \
    test -f "$tree/share/applications/$id.desktop"
check "the desktop entry handles vuvovuvad: addresses" \
    grep -qx 'MimeType=x-scheme-handler/vuvovuvad;' "$tree/share/applications/$id.desktop"
check "the desktop entry passes desktop-file-validate" \
    desktop-file-validate "$tree/share/applications/$id.desktop"
check "the icon is in hicolor/scalable/apps" \
    test -f "$tree/share/icons/hicolor/scalable/apps/$id.svg"
check "the AppStream metadata passes appstreamcli" \
    appstreamcli validate --no-net --pedantic "$tree/share/metainfo/$id.metainfo.xml"
check "the AppStream metadata lists this version ($version) as a release" \
    grep -q "<release version=\"$version\"" "$tree/share/metainfo/$id.metainfo.xml"
check "the change log and the copyright notice are in share/doc/vuvovuvad" \
    test -f "$tree/share/doc/vuvovuvad/changelog.gz" -a -f "$tree/share/doc/vuvovuvad/copyright"

# Versions of the same tree, as the tarballs of four releases. C's program does not start.
make_tarball() { # make_tarball VERSION [broken]
    rm -rf "$work/pack"
    mkdir -p "$work/pack"
    cp -a "$tree" "$work/pack/vuvovuvad-$1"
    if [ "${2:-}" = broken ]; then
        printf '#!/bin/sh\nexit 1\n' >"$work/pack/vuvovuvad-$1/bin/vuvovuvad"
    fi
    tar -czf "$work/vuvovuvad-$1-linux-test.tar.gz" -C "$work/pack" "vuvovuvad-$1"
    printf '%s\n' "$work/vuvovuvad-$1-linux-test.tar.gz"
}
lib="$HOME/.local/lib/vuvovuvad"
current() { readlink "$lib/current"; }
runs() { "$HOME/.local/bin/vuvovuvad" --version | grep -q "^vuvovuvad $version "; }

# 2. Version A.
"$installer" install "$(make_tarball 1.0.0)" >"$work/a.out"
check "A is unpacked into its own folder" test -x "$lib/1.0.0/bin/vuvovuvad"
check "current points at A" test "$(current)" = 1.0.0
check "nothing is left half unpacked" test -z "$(find "$lib" -maxdepth 1 -name '*.partial' -o -maxdepth 1 -name '.unpack.*')"
check "~/.local/bin/vuvovuvad follows current" \
    test "$(readlink "$HOME/.local/bin/vuvovuvad")" = ../lib/vuvovuvad/current/bin/vuvovuvad
entry="$XDG_DATA_HOME/applications/$id.desktop"
check "the user's desktop entry runs ~/.local/bin/vuvovuvad" \
    grep -qxF "Exec=\"$HOME/.local/bin/vuvovuvad\" %u" "$entry"
check "the user's desktop entry passes desktop-file-validate" desktop-file-validate "$entry"
check "the entry is the user's handler of vuvovuvad: addresses" \
    test "$(xdg-mime query default x-scheme-handler/vuvovuvad)" = "$id.desktop"
check "the icon is in the user's hicolor theme" \
    test -f "$XDG_DATA_HOME/icons/hicolor/scalable/apps/$id.svg"
check "the program runs" runs

# 3. Version B beside A.
"$installer" install "$(make_tarball 1.1.0)" >"$work/b.out"
check "current points at B" test "$(current)" = 1.1.0
check "A stays beside B" test -x "$lib/1.0.0/bin/vuvovuvad"
check "the program runs after the switch" runs

# 4. Version C does not start: back to B.
status=0
"$installer" install "$(make_tarball 1.2.0 broken)" >"$work/c.out" 2>&1 || status=$?
check "installing C fails ($status)" test "$status" -ne 0
check "it says it went back to B" grep -q 'back to 1.1.0' "$work/c.out"
check "current points at B again" test "$(current)" = 1.1.0
check "C is removed" test ! -e "$lib/1.2.0"
check "A and B stay" test -d "$lib/1.0.0" -a -d "$lib/1.1.0"
check "the program runs after switching back" runs

# 5. Version D: only the version before stays beside it.
"$installer" install "$(make_tarball 1.3.0)" >"$work/d.out"
check "current points at D" test "$(current)" = 1.3.0
check "B, the version before, stays" test -d "$lib/1.1.0"
check "A, older, is removed" test ! -e "$lib/1.0.0"

# 6. The way back.
"$installer" uninstall >"$work/uninstall.out"
left="$(find "$HOME" -mindepth 1 \( -type f -o -type l \) | sed "s|^$HOME/||")"
check "uninstall leaves no file in the home${left:+: $(printf '%s' "$left" | tr '\n' ' ')}" \
    test -z "$left"
check "the scheme has no handler any more" \
    test -z "$(xdg-mime query default x-scheme-handler/vuvovuvad)"

[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# The per-user install: no root, everything under ~/.local.
#
#   install-user.sh install PACKAGE   PACKAGE: vuvovuvad-<version>-linux-<arch>.tar.gz, or a folder
#                                     holding one install tree (bin/, share/)
#   install-user.sh uninstall         removes every version, the links, the desktop entry, the icon
#                                     and the scheme handler (run `vuvovuvad --reset` first)
#
# The layout, which the agent's updater shares:
#   ~/.local/lib/vuvovuvad/<version>/   one install tree per version
#   ~/.local/lib/vuvovuvad/current      symlink to <version>, replaced by renaming current.new over
#                                       it, so a start sees the old tree or the new one, never half
#   ~/.local/bin/vuvovuvad              symlink to ../lib/vuvovuvad/current/bin/vuvovuvad
#   ~/.local/share/applications/<id>.desktop   runs ~/.local/bin/vuvovuvad %u
# A version is unpacked into <version>.partial and renamed to <version> once complete. After the
# switch the new version must start (`vuvovuvad --version`); if it does not, `current` goes back
# to the version before and the failed one is removed. The version before stays beside the new
# one; older ones are removed.
#
# HOME and XDG_DATA_HOME say where; the agent's identifier is read from the desktop entry the
# tree holds.
set -euo pipefail

die() {
    printf 'install-user.sh: %s\n' "$*" >&2
    exit 1
}
say() { printf '%s\n' "$*"; }

local_root="$HOME/.local"
lib="$local_root/lib/vuvovuvad"
bin="$local_root/bin"
data="${XDG_DATA_HOME:-$local_root/share}"
case "$data" in /*) ;; *) data="$local_root/share" ;; esac
applications="$data/applications"

# Where a package is unpacked before its tree moves into place; removed on the way out.
staging=""

# Points `current` at $1 in one rename.
switch_to() {
    ln -sfn "$1" "$lib/current.new"
    mv -T "$lib/current.new" "$lib/current"
}

current_version() {
    if [ -L "$lib/current" ]; then
        readlink "$lib/current"
    fi
}

# The identifier of the tree at $1: the name of its desktop entry with a vuvovuvad: handler.
identifier_of() {
    local entry
    for entry in "$1"/share/applications/*.desktop; do
        [ -f "$entry" ] || continue
        if grep -q '^MimeType=.*x-scheme-handler/vuvovuvad;' "$entry"; then
            basename "$entry" .desktop
            return
        fi
    done
    die "$1 holds no desktop entry for vuvovuvad: addresses."
}

register() {
    local tree="$1" id entry
    id="$(identifier_of "$tree")"
    mkdir -p "$bin" "$applications" "$data/icons/hicolor/scalable/apps" "$data/metainfo"
    ln -sfn "../lib/vuvovuvad/current/bin/vuvovuvad" "$bin/vuvovuvad.new"
    mv -T "$bin/vuvovuvad.new" "$bin/vuvovuvad"
    # The entry runs the link, which follows `current` through every update. The desktop reads
    # Exec as given: the path is quoted for it.
    entry="$applications/$id.desktop"
    sed -e "s|^Exec=.*|Exec=\"$bin/vuvovuvad\" %u|" \
        "$tree/share/applications/$id.desktop" >"$entry.new"
    mv -f "$entry.new" "$entry"
    cp -f "$tree/share/icons/hicolor/scalable/apps/$id.svg" "$data/icons/hicolor/scalable/apps/"
    cp -f "$tree/share/metainfo/$id.metainfo.xml" "$data/metainfo/"
    if command -v update-desktop-database >/dev/null 2>&1; then
        update-desktop-database "$applications" || true
    fi
    if command -v xdg-mime >/dev/null 2>&1; then
        xdg-mime default "$id.desktop" x-scheme-handler/vuvovuvad ||
            say "xdg-mime could not make $id.desktop the handler of vuvovuvad: addresses."
    else
        say "xdg-mime is missing (Debian package xdg-utils): vuvovuvad: addresses are not handled yet."
    fi
    say "Installed $id for $(id -un): $bin/vuvovuvad, $entry"
    case ":$PATH:" in
    *":$bin:"*) ;;
    *) say "$bin is not on your PATH; the application menu starts it all the same." ;;
    esac
}

install_package() {
    local package="$1" version tree previous
    [ -e "$package" ] || die "$package does not exist."
    mkdir -p "$lib"
    staging="$(mktemp -d "$lib/.unpack.XXXXXX")"
    trap 'rm -rf "${staging:?}"' EXIT
    if [ -d "$package" ]; then
        cp -a "$package" "$staging/tree"
        version="$("$staging/tree/bin/vuvovuvad" --version | sed -n 's/^vuvovuvad \([^ ]*\).*/\1/p')"
        [ -n "$version" ] || die "$package/bin/vuvovuvad does not say its version."
        mv "$staging/tree" "$staging/vuvovuvad-$version"
    else
        tar -xzf "$package" -C "$staging"
    fi
    tree="$(find "$staging" -mindepth 1 -maxdepth 1 -type d -name 'vuvovuvad-*')"
    [ -n "$tree" ] && [ "$(printf '%s\n' "$tree" | wc -l)" -eq 1 ] ||
        die "$package must hold one folder vuvovuvad-<version>/."
    version="${tree##*/vuvovuvad-}"
    [ -x "$tree/bin/vuvovuvad" ] || die "$package holds no bin/vuvovuvad."
    case "$version" in */* | .* | current* | "") die "\"$version\" is not a version." ;; esac

    previous="$(current_version)"
    if [ "$previous" = "$version" ]; then
        say "Version $version is installed already; installing it again."
        previous=""
        rm -rf "${lib:?}/$version.old"
        mv "$lib/$version" "$lib/$version.old"
    fi
    rm -rf "${lib:?}/$version.partial" "${lib:?}/$version"
    mv "$tree" "$lib/$version.partial"
    mv -T "$lib/$version.partial" "$lib/$version"
    switch_to "$version"

    if ! "$lib/current/bin/vuvovuvad" --version >/dev/null 2>&1; then
        if [ -n "$previous" ] && [ -d "$lib/$previous" ]; then
            switch_to "$previous"
            rm -rf "${lib:?}/$version"
            die "version $version does not start; back to $previous."
        fi
        die "version $version does not start."
    fi
    rm -rf "${lib:?}/$version.old"
    # The version before stays beside the new one; anything older goes.
    local entry name
    for entry in "$lib"/*; do
        name="${entry##*/}"
        case "$name" in current | "$version" | "$previous") continue ;; esac
        if [ -d "$entry" ] && [ ! -L "$entry" ]; then
            rm -rf "$entry"
        fi
    done
    register "$lib/$version"
    say "Version $version is current${previous:+ (the previous one, $previous, stays beside it)}."
}

uninstall() {
    local id="" tree
    if [ -d "$lib/current" ]; then
        id="$(identifier_of "$lib/current")"
    fi
    [ -n "$id" ] || id="com.vuvovuvad.agent"
    if [ -x "$lib/current/bin/vuvovuvad" ] && "$lib/current/bin/vuvovuvad" --status >/dev/null 2>&1; then
        say "The agent is running: run 'vuvovuvad --reset' (or --quit) first."
        exit 1
    fi
    rm -f "$bin/vuvovuvad" "$applications/$id.desktop" \
        "$data/icons/hicolor/scalable/apps/$id.svg" "$data/metainfo/$id.metainfo.xml"
    rm -rf "$lib"
    # The user's scheme handler goes with the entry it names.
    local list
    for list in "${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list" "$applications/mimeapps.list"; do
        [ -f "$list" ] || continue
        sed -i "/^x-scheme-handler\/vuvovuvad=/d" "$list"
        # A list xdg-mime made for this handler alone, now holding nothing but section names.
        if ! grep -qv '^\(\[.*\]\)\?[[:space:]]*$' "$list"; then
            rm -f "$list"
        fi
    done
    # The MIME cache the install had built goes when no other entry is left to list; otherwise it
    # is rebuilt without ours.
    if [ -d "$applications" ]; then
        if [ -z "$(find "$applications" -maxdepth 1 -name '*.desktop' -print -quit)" ]; then
            rm -f "$applications/mimeinfo.cache"
        elif command -v update-desktop-database >/dev/null 2>&1; then
            update-desktop-database "$applications" || true
        fi
    fi
    say "Removed the per-user install of $id."
}

case "${1:-}" in
install)
    [ "$#" -eq 2 ] || die "usage: install-user.sh install PACKAGE"
    install_package "$2"
    ;;
uninstall) uninstall ;;
*)
    sed -n '2,21p' "$0" | sed -E 's/^# ?//' >&2
    exit 2
    ;;
esac

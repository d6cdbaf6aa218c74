#!/usr/bin/env python3
"""Checks that includes point down the layers: the core never includes the application, a folder
of the application includes only from the folders below it, the product never includes test
code, and no build file includes an optional fragment (a renamed one would silently drop its
sources). Prints every offending include and exits 1 when there is one."""

import pathlib
import re
import sys

# The application's folders from the bottom up. A folder may include from itself and from the
# folders before it; folders on one line are side by side and may not include each other.
LAYERS = [
    ["config"],
    ["runtime"],
    ["log"],
    ["platform"],
    ["contacts", "backend"],
    ["auth", "cardwall"],
    ["collection"],
    ["update"],
    ["app"],
    ["control", "ui"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def rank(folder):
    for index, layer in enumerate(LAYERS):
        if folder in layer:
            return index
    return None


def problems(root):
    for path in sorted(root.glob("core/**/*")) + sorted(root.glob("VuvoVuvad/**/*")):
        if path.suffix not in (".h", ".cpp", ".mm") or not path.is_file():
            continue
        relative = path.relative_to(root)
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target.startswith("tests/"):
                yield f"{relative}: the product includes test code ({target})"
            elif relative.parts[0] == "core" and target.startswith("VuvoVuvad/"):
                yield f"{relative}: the core includes the application ({target})"
            elif relative.parts[0] == "VuvoVuvad" and target.startswith("VuvoVuvad/"):
                source = relative.parts[1] if len(relative.parts) > 2 else None
                included = target.split("/")[1]
                if source is None or included == source:
                    continue
                source_rank, included_rank = rank(source), rank(included)
                if source_rank is None:
                    yield f"{relative}: folder {source} is not in the layer list"
                elif included_rank is None:
                    yield f"{relative}: includes from {included}, which is not in the layer list"
                elif included_rank >= source_rank:
                    yield f"{relative}: {source} includes from {included}, which is not below it ({target})"


OPTIONAL_INCLUDE = re.compile(r"include\s*\([^)]*\bOPTIONAL\b", re.IGNORECASE)


def optional_fragments(root):
    for path in sorted(root.rglob("CMakeLists.txt")) + sorted(root.rglob("*.cmake")):
        relative = path.relative_to(root)
        if relative.parts[0] == "build":
            continue
        if OPTIONAL_INCLUDE.search(path.read_text(encoding="utf-8")):
            yield f"{relative}: includes a fragment as OPTIONAL"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = list(problems(root)) + list(optional_fragments(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} problems with the layers.")
        return 1
    print("Every include points down the layers.")
    return 0


if __name__ == "__main__":
    sys.exit(main())

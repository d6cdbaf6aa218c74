#!/usr/bin/env python3
"""The pieces of a made-up release for the self-update tests (demo/update-e2e.sh, ./run
package-test): a change log that lists it, and the feed that offers its signed package.

    fake-release.py changelog --changelog CHANGELOG.md --version V --out FILE FAKE...
    fake-release.py feed --out FEED --package FILE --format deb|tar.gz --version V --build N
                         --url URL

changelog: the project's change log with an entry for each FAKE version up to V above its own
releases, newest first (a build lists the version it is); FILE is written only when it changes, so
that a later run does not rebuild for it.
feed: a feed of one release, V (build N), whose package for FORMAT is FILE at URL, with its size,
SHA-256 and the minisign signature in FILE.minisig; its notes are the fake entry.
"""

import argparse
import hashlib
import json
import os
import sys
import time

NOTES = "### Fixed\n\n- A release made up for a test of the self-update.\n"


def numbers(version):
    return tuple(int(part) for part in version.split("."))


def changelog(arguments):
    text = open(arguments.changelog, encoding="utf-8").read()
    head, found, rest = text.partition("\n## [")
    if not found:
        sys.exit(f"fake-release.py: {arguments.changelog} lists no release.")
    fakes = sorted((v for v in arguments.fake if numbers(v) <= numbers(arguments.version)),
                   key=numbers, reverse=True)
    entries = "".join(f"\n## [{version}] - 2026-12-19\n\n{NOTES}" for version in fakes)
    written = head + entries + "\n## [" + rest
    if os.path.exists(arguments.out) and open(arguments.out, encoding="utf-8").read() == written:
        return
    with open(arguments.out + ".new", "w", encoding="utf-8") as out:
        out.write(written)
    os.replace(arguments.out + ".new", arguments.out)


def feed(arguments):
    data = open(arguments.package, "rb").read()
    signature = open(arguments.package + ".minisig", encoding="utf-8").read()
    # The feed's own date: the agent refuses a feed older than the newest one it has read.
    published = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    document = {"format": 1, "published": published, "releases": [{
        "version": arguments.version, "build": arguments.build,
        "published": "2026-12-19T08:00:00Z", "notes": NOTES.replace("###", "##"),
        "minimumSystem": {"glibc": "2.31"},
        "packages": {arguments.format: {
            "url": arguments.url, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "signature": signature}}}]}
    with open(arguments.out, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    made = commands.add_parser("changelog")
    made.add_argument("--changelog", required=True)
    made.add_argument("--version", required=True)
    made.add_argument("--out", required=True)
    made.add_argument("fake", nargs="+")
    offered = commands.add_parser("feed")
    for option in ("out", "package", "format", "version", "url"):
        offered.add_argument("--" + option, required=True)
    offered.add_argument("--build", type=int, required=True)
    arguments = parser.parse_args()
    {"changelog": changelog, "feed": feed}[arguments.command](arguments)


if __name__ == "__main__":
    main()

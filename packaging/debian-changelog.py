#!/usr/bin/env python3
"""Writes the Debian change log (changelog.gz, the form dpkg and lintian read for a native
package) from CHANGELOG.md: one entry per version, newest first, its sections as items.

    debian-changelog.py --changelog CHANGELOG.md --out changelog.gz --package NAME
                        --version VERSION --maintainer "Name <address>"
"""

import argparse
import datetime
import gzip
import os
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from metainfo import releases  # noqa: E402  (the one reader of the change log)


def plain(text):
    return text.replace("`", "").replace("**", "")


def entry(package, version, when, sections, maintainer):
    lines = [f"{package} ({version}) unstable; urgency=medium", ""]
    for name, items in sections:
        for item in items:
            lines += textwrap.wrap(f"{name}: {plain(item)}", width=78, initial_indent="  * ",
                                   subsequent_indent="    ")
    if len(lines) == 2:
        lines.append("  * No changes recorded.")
    lines += ["", f" -- {maintainer}  {when.strftime('%a, %d %b %Y %H:%M:%S %z')}", ""]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("changelog", "out", "package", "version", "maintainer"):
        parser.add_argument("--" + option, required=True)
    arguments = parser.parse_args()

    logged = releases(arguments.changelog)
    dated = [(version, date, sections) for version, date, sections in logged if date]
    if arguments.version not in {version for version, _, _ in dated}:
        unreleased = [sections for version, _, sections in logged if version == "Unreleased"]
        if not unreleased:
            sys.exit(f"debian-changelog.py: no entry for {arguments.version} in "
                     f"{arguments.changelog}.")
        dated.insert(0, (arguments.version, datetime.date.today().isoformat(), unreleased[0]))

    # Versions released on one day get one hour each from noon on, the newest last, so that every
    # entry is later than the one before it (dpkg and lintian compare the times).
    times = []
    latest = None
    for _, date, _ in reversed(dated):
        when = datetime.datetime.strptime(date, "%Y-%m-%d").replace(
            hour=12, tzinfo=datetime.timezone.utc)
        if latest is not None and when <= latest:
            when = latest + datetime.timedelta(hours=1)
        times.append(when)
        latest = when
    times.reverse()

    lines = []
    for (version, _, sections), when in zip(dated, times):
        lines += entry(arguments.package, version, when, sections, arguments.maintainer)
    # No name and no time stamp in the gzip header: the same log gives the same bytes.
    with open(arguments.out, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as z:
            z.write("\n".join(lines).encode("utf-8"))


if __name__ == "__main__":
    main()

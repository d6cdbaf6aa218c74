#!/usr/bin/env python3
"""Writes the AppStream metainfo of the agent: its description, screenshots and content rating,
and one release for each version of the change log (CHANGELOG.md, Keep a Changelog form).

    metainfo.py --changelog CHANGELOG.md --out FILE --id ID --name NAME --summary TEXT
                --version VERSION --homepage URL --screenshots-dir DIR --screenshot-url URL

The release of the version being built must be in the change log (the "Unreleased" section
counts for a version that has none yet), so the package never lists a history that stops short
of itself. Screenshots are named after the files in DIR that exist when the package is built.
"""

import argparse
import glob
import os
import re
import sys
from xml.sax.saxutils import escape

HEADING = re.compile(r"^## \[(?P<version>[^\]]+)\](?: - (?P<date>\d{4}-\d{2}-\d{2}))?\s*$")
SECTION = re.compile(r"^### (?P<name>.+?)\s*$")
BULLET = re.compile(r"^- (?P<text>.*)$")
CONTINUATION = re.compile(r"^\s{2,}(?P<text>\S.*)$")

# The pictures the store shows, in this order, each the first file that matches; the light
# rendering, as the store's own pages are.
SCREENSHOTS = [
    ("panel*-light.png", "The status icon's panel: the account, what the agent is doing, and its "
                         "actions"),
    ("settings*-light.png", "The settings: what is collected, from which conversations, and the "
                            "start at login"),
]


def plain(markdown):
    """Inline Markdown as plain text: code spans, emphasis and links lose their marks."""
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", markdown)
    text = text.replace("`", "")
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    text = re.sub(r"(?<!\w)[*_]([^*_]+)[*_](?!\w)", r"\1", text)
    return escape(text.strip())


def releases(path):
    """[(version, date or None, [(section, [item, ...]), ...]), ...] in the log's order."""
    found = []
    section = None
    with open(path, encoding="utf-8") as log:
        for line in log:
            line = line.rstrip("\n")
            heading = HEADING.match(line)
            if heading:
                found.append((heading["version"], heading["date"], []))
                section = None
                continue
            if not found:
                continue
            named = SECTION.match(line)
            if named:
                section = (named["name"], [])
                found[-1][2].append(section)
                continue
            bullet = BULLET.match(line)
            if bullet and section is not None:
                section[1].append(bullet["text"])
                continue
            more = CONTINUATION.match(line)
            if more and section is not None and section[1]:
                section[1][-1] += " " + more["text"]
    return found


def release_xml(version, date, sections):
    lines = [f'    <release version="{escape(version)}" date="{date}">', "      <description>"]
    for name, items in sections:
        if not items:
            continue
        lines.append(f"        <p>{plain(name)}</p>")
        lines.append("        <ul>")
        lines.extend(f"          <li>{plain(item)}</li>" for item in items)
        lines.append("        </ul>")
    lines += ["      </description>", "    </release>"]
    return lines


def screenshots(directory, base_url):
    lines = []
    for pattern, caption in SCREENSHOTS:
        matches = sorted(glob.glob(os.path.join(directory, pattern)))
        # Before the pictures are rendered the usual names stand in, so the file stays valid.
        name = os.path.basename(matches[0]) if matches else pattern.replace("*", "")
        kind = ' type="default"' if not lines else ""
        lines += [f"    <screenshot{kind}>", f"      <caption>{escape(caption)}</caption>",
                  f"      <image>{escape(base_url.rstrip('/') + '/' + name)}</image>",
                  "    </screenshot>"]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("changelog", "out", "id", "name", "summary", "version", "homepage",
                   "screenshots-dir", "screenshot-url", "date"):
        parser.add_argument("--" + option, required=option != "date")
    arguments = parser.parse_args()

    logged = releases(arguments.changelog)
    dated = [(version, date, sections) for version, date, sections in logged if date]
    unreleased = [sections for version, date, sections in logged if version == "Unreleased"]
    if arguments.version not in {version for version, _, _ in dated}:
        if not unreleased:
            sys.exit(f"metainfo.py: {arguments.changelog} has no entry for {arguments.version} "
                     "and no Unreleased section.")
        # The version being built is the log's Unreleased section, dated the day it is built.
        date = arguments.date or __import__("datetime").date.today().isoformat()
        dated.insert(0, (arguments.version, date, unreleased[0]))

    description = f"""    <p>
      {escape(arguments.name)} keeps your assistant up to date with your message history. It runs
      in the background, reads a private copy of the messages on this computer (a copy of a Mac's
      Messages database, or an iPhone backup) and sends them in batches to your assistant, moving
      on only once each batch has arrived.
    </p>
    <p>
      You choose what it sends: the conversations with people your assistant already knows, or
      every conversation, with or without the texts. Your sign-in stays in the system keychain,
      and its own log never holds a message, a phone number or an address.
    </p>"""

    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        "<!-- Generated from packaging/metainfo.py and CHANGELOG.md at build time. -->",
        '<component type="desktop-application">',
        f"  <id>{escape(arguments.id)}</id>",
        "  <metadata_license>CC0-1.0</metadata_license>",
        f"  <name>{escape(arguments.name)}</name>",
        f"  <summary>{escape(arguments.summary)}</summary>",
        f"  <developer_name>{escape(arguments.name)}</developer_name>",
        "  <description>", description, "  </description>",
        f'  <launchable type="desktop-id">{escape(arguments.id)}.desktop</launchable>',
        f'  <url type="homepage">{escape(arguments.homepage)}</url>',
        "  <categories>", "    <category>Network</category>", "  </categories>",
        "  <provides>", "    <binary>vuvovuvad</binary>",
        "    <mediatype>x-scheme-handler/vuvovuvad</mediatype>", "  </provides>",
        "  <screenshots>", *screenshots(arguments.screenshots_dir, arguments.screenshot_url),
        "  </screenshots>",
        # The agent sends the person's message history, other people's texts included, to the
        # person's own assistant service: personal information leaves the machine.
        '  <content_rating type="oars-1.1">',
        '    <content_attribute id="social-info">intense</content_attribute>',
        "  </content_rating>",
        "  <releases>",
    ]
    for version, date, sections in dated:
        out += release_xml(version, date, sections)
    out += ["  </releases>", "</component>", ""]

    text = "\n".join(out)
    previous = None
    if os.path.exists(arguments.out):
        with open(arguments.out, encoding="utf-8") as existing:
            previous = existing.read()
    if previous != text:
        with open(arguments.out, "w", encoding="utf-8") as written:
            written.write(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The drills' web browser: stands in for a person already signed in to the web site.

The agent opens its sign-in page through $BROWSER. It keeps the address (with its challenge and
state) off the command line: it writes a small user-only page that sends a browser on to it and
passes that page as a file:// URL. This reads the address from the page, fetches it from the
reference backend (trusting only its CA, through SSL_CERT_FILE), takes the redirect's Location
without following it and hands the vuvovuvad://callback address to the agent the way a desktop's
URL-scheme handler would: by starting a second copy of the agent with the address as its argument.

    browser.py file:///.../page-XXXXXX.html   (or an https:// address on loopback)

Environment: SSL_CERT_FILE, VUVO_DRILL_AGENT (the agent's executable), VUVO_DRILL_BROWSER_LOG
(where it notes what it did). The one-time code in the callback is never written anywhere.
"""

import html
import http.client
import os
import re
import ssl
import subprocess
import sys
import urllib.parse


def note(text):
    path = os.environ.get("VUVO_DRILL_BROWSER_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as log:
            log.write("browser: " + text + "\n")
    else:
        sys.stderr.write("browser: " + text + "\n")


def address_in_page(page_url):
    """The address the agent's page sends a browser on to, or None."""
    path = urllib.parse.unquote(urllib.parse.urlsplit(page_url).path)
    try:
        with open(path, encoding="utf-8") as page:
            found = re.search(r'<a id="continue" href="([^"]*)"', page.read())
    except OSError:
        return None
    return html.unescape(found.group(1)) if found else None


def main(arguments):
    if len(arguments) != 1:
        note("expected one address, got %d arguments" % len(arguments))
        return 1
    address = arguments[0]
    if address.startswith("file://"):
        address = address_in_page(address)
        if not address:
            note("the page the agent handed over cannot be read or holds no address")
            return 1
    url = urllib.parse.urlsplit(address)
    if url.scheme != "https" or url.hostname not in ("127.0.0.1", "localhost"):
        note("refusing to open a page that is not on loopback over HTTPS")
        return 1
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    connection = http.client.HTTPSConnection(url.hostname, url.port or 443, context=context,
                                             timeout=20)
    target = url.path + ("?" + url.query if url.query else "")
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        location = answer.getheader("Location", "")
        answer.read()
    except OSError as error:
        note("the sign-in page could not be fetched (%s)" % type(error).__name__)
        return 1
    finally:
        connection.close()
    if answer.status != 302:
        note("the sign-in page answered %d instead of a redirect" % answer.status)
        return 1
    if not location.startswith("vuvovuvad://callback"):
        note("the sign-in page redirected somewhere other than vuvovuvad://callback")
        return 1
    note("the sign-in page redirected to vuvovuvad://callback; handing it to the agent")
    status = subprocess.run([os.environ["VUVO_DRILL_AGENT"], location], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60, check=False).returncode
    note("the agent took the callback" if status == 0 else
         "the agent did not take the callback (exit %d)" % status)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env bash
# The demo's web browser: the agent opens its sign-in page through $BROWSER, and this stands in
# for a person who is already signed in to the web site. The agent keeps the sign-in address off
# the command line, where every local user could read its challenge and state: it writes a small
# user-only page that sends a browser on to the address and passes that page as a file:// URL.
# This reads the address from the page as a browser follows it, fetches it from the reference
# backend (trusting only its CA), takes the redirect's Location without following it, and hands
# the vuvovuvad://callback address to the agent the way a desktop's URL-scheme handler would: by
# starting a second copy of the agent with the address as its argument.
#
#   browser.sh file:///.../page-XXXXXX.html   (or an https:// address on loopback)
#
# Environment: SSL_CERT_FILE (the backend's CA), VUVO_DEMO_AGENT (the agent's executable),
# VUVO_DEMO_BROWSER_LOG (where it notes what it did; standard error without it). The one-time code
# in the callback is never written anywhere.
set -euo pipefail

log="${VUVO_DEMO_BROWSER_LOG:-/dev/stderr}"
note() { printf 'browser: %s\n' "$*" >>"$log"; }
fail() {
    note "$*"
    exit 1
}

[ "$#" -eq 1 ] || fail "expected one address, got $# arguments"
url="$1"
case "$url" in
file://*)
    # The page's path holds no secret; the address inside it is read, never noted.
    page="${url#file://}"
    page="$(printf '%b' "${page//%/\\x}")"
    if [ ! -f "$page" ] || [ ! -r "$page" ]; then
        fail "the page the agent handed over cannot be read"
    fi
    url="$(sed -n 's/.*<a id="continue" href="\([^"]*\)".*/\1/p' "$page" | head -n 1 |
        sed -e 's/&amp;/\&/g' -e "s/&#39;/'/g")"
    [ -n "$url" ] || fail "the page the agent handed over holds no address"
    note "the agent handed over a private page with the sign-in address"
    ;;
esac
case "$url" in
https://127.0.0.1:* | https://127.0.0.1/* | https://localhost:* | https://localhost/*) ;;
*) fail "refusing to open a page that is not on loopback over HTTPS" ;;
esac
[ -n "${SSL_CERT_FILE:-}" ] || fail "SSL_CERT_FILE is not set"
agent="${VUVO_DEMO_AGENT:?VUVO_DEMO_AGENT must name the agent executable}"

headers="$(mktemp)"
trap 'rm -f "$headers"' EXIT
# The address goes to curl on its standard input, as a config line: like the agent, this keeps it
# off every command line.
status="$(printf 'url = "%s"\n' "$url" |
    curl --silent --show-error --max-time 20 --cacert "$SSL_CERT_FILE" --config - \
        --output /dev/null --dump-header "$headers" --write-out '%{http_code}')" ||
    fail "the sign-in page could not be fetched"
[ "$status" = 302 ] || fail "the sign-in page answered $status instead of a redirect"

location="$(sed -n 's/^[Ll][Oo][Cc][Aa][Tt][Ii][Oo][Nn]:[[:space:]]*//p' "$headers" | tr -d '\r' |
    head -n 1)"
case "$location" in
vuvovuvad://callback*) ;;
*) fail "the sign-in page redirected somewhere other than vuvovuvad://callback" ;;
esac

note "the sign-in page redirected to vuvovuvad://callback; handing it to the agent"
"$agent" "$location" >>"$log" 2>&1 || fail "the agent did not take the callback (exit $?)"
note "the agent took the callback"

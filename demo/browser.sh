#!/usr/bin/env bash
# The demo's web browser: the agent opens its sign-in page through $BROWSER, and this stands in
# for a person who is already signed in to the web site. It fetches the page from the reference
# backend (trusting only its CA), takes the redirect's Location without following it, and hands
# the vuvovuvad://callback address to the agent the way a desktop's URL-scheme handler would: by
# starting a second copy of the agent with the address as its argument.
#
#   browser.sh URL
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
https://127.0.0.1:* | https://127.0.0.1/* | https://localhost:* | https://localhost/*) ;;
*) fail "refusing to open a page that is not on loopback over HTTPS" ;;
esac
[ -n "${SSL_CERT_FILE:-}" ] || fail "SSL_CERT_FILE is not set"
agent="${VUVO_DEMO_AGENT:?VUVO_DEMO_AGENT must name the agent executable}"

headers="$(mktemp)"
trap 'rm -f "$headers"' EXIT
status="$(curl --silent --show-error --max-time 20 --cacert "$SSL_CERT_FILE" \
    --output /dev/null --dump-header "$headers" --write-out '%{http_code}' "$url")" ||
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

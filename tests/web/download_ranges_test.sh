#!/usr/bin/env bash
# Downloads as curl meets them: byte ranges of an outbox file (206, 416,
# If-Range, HEAD, what is ignored), a download cut at 90 % and resumed with
# `curl -C -` to identical bytes, reported to the computer once, and a file
# changed between the cut and the resume sent whole.
# Usage: download_ranges_test.sh WEB_FIXTURE
set -euo pipefail
fixture=$(realpath "$1")
work=$(mktemp -d)
pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data XDG_RUNTIME_DIR=$work/home/run
mkdir -p "$work/recv" "$work/src" "$HOME"
fail() { echo "FAIL: $*"; echo "--- web_fixture said:"; cat "$work/fixture.log" || true; exit 1; }
. "$(dirname "${BASH_SOURCE[0]}")/../wait_for.sh"

mkfifo "$work/commands"
"$fixture" --folder "$work/recv" <"$work/commands" >"$work/fixture.log" 2>&1 &
pid=$!
exec 3>"$work/commands"
wait_for 10 grep -q '^invite ' "$work/fixture.log"
invite=$(sed -n 's/^invite //p' "$work/fixture.log" | head -1)
base=${invite%%/\?k=*}
curl -sS -o /dev/null -c "$work/jar" "$invite"

src=$work/src/海边.mp4
size=$((20 * 1024 * 1024 + 123))
head -c "$size" /dev/urandom >"$src"
# Old enough for its date to be a validator.
touch -d '2024-01-02 03:04:05 UTC' "$src"
echo "file $src" >&3
wait_for 10 grep -q '^queued ' "$work/fixture.log"
session=$(sed -n 's/^queued //p' "$work/fixture.log" | head -1)
id=$(curl -sS -b "$work/jar" "$base/api/outbox?from=curl" | jq -r '.files[] | select(.name == "海边.mp4") | .id')
[ -n "$id" ] || fail "the file is not in the outbox"
url="$base/file/$id/x.mp4"

header() {  # header NAME: its value in $work/head, without the CR
  grep -i "^$1:" "$work/head" | head -1 | cut -d' ' -f2- | tr -d '\r' || true
}
# ask LABEL STATUS CONTENT_RANGE FIRST LENGTH [CURL_ARGS...]: FIRST "-" skips the body check.
ask() {
  local label=$1 status=$2 range=$3 first=$4 length=$5
  shift 5
  curl -sS -b "$work/jar" -D "$work/head" -o "$work/body" "$@" "$url" || fail "$label: curl failed"
  local got
  got=$(head -1 "$work/head" | cut -d' ' -f2)
  [ "$got" = "$status" ] || fail "$label: status $got, expected $status"
  [ "$(header Content-Range)" = "$range" ] || fail "$label: Content-Range '$(header Content-Range)', expected '$range'"
  [ "$(header Accept-Ranges)" = "bytes" ] || fail "$label: no Accept-Ranges"
  if [ "$first" != - ]; then
    [ "$(header Content-Length)" = "$length" ] || fail "$label: Content-Length $(header Content-Length), expected $length"
    [ "$(stat -c %s "$work/body")" = "$length" ] || fail "$label: $(stat -c %s "$work/body") bytes, expected $length"
    cmp -s -i "$first:0" -n "$length" "$src" "$work/body" || fail "$label: wrong bytes"
  fi
}

ask "whole" 200 "" 0 "$size"
cp "$work/head" "$work/head-get"
etag=$(header ETag)
[[ "$etag" =~ ^\"[^\"]+\"$ ]] || fail "no strong ETag: $etag"
[ "$(header Last-Modified)" = "Tue, 02 Jan 2024 03:04:05 GMT" ] || fail "Last-Modified: $(header Last-Modified)"
last=$((size - 1))
ask "first-last" 206 "bytes 1000-1999/$size" 1000 1000 -H "Range: bytes=1000-1999"
ask "open" 206 "bytes $((size - 500))-$last/$size" $((size - 500)) 500 -H "Range: bytes=$((size - 500))-"
ask "suffix" 206 "bytes $((size - 500))-$last/$size" $((size - 500)) 500 -H "Range: bytes=-500"
ask "suffix longer than the file" 206 "bytes 0-$last/$size" 0 "$size" -H "Range: bytes=-99999999999"
ask "last beyond the end" 206 "bytes 7-$last/$size" 7 $((size - 7)) -H "Range: bytes=7-99999999999999999999999"
ask "first beyond the end" 416 "bytes */$size" - - -H "Range: bytes=$size-"
ask "overflowing first" 416 "bytes */$size" - - -H "Range: bytes=99999999999999999999999-"
ask "several ranges" 200 "" 0 "$size" -H "Range: bytes=0-9,100-109"
ask "last before first" 200 "" 0 "$size" -H "Range: bytes=9-5"
ask "another unit" 200 "" 0 "$size" -H "Range: items=0-9"
ask "If-Range: the tag" 206 "bytes 0-9/$size" 0 10 -H "Range: bytes=0-9" -H "If-Range: $etag"
ask "If-Range: the date" 206 "bytes 0-9/$size" 0 10 -H "Range: bytes=0-9" -H "If-Range: Tue, 02 Jan 2024 03:04:05 GMT"
ask "If-Range: weak" 200 "" 0 "$size" -H "Range: bytes=0-9" -H "If-Range: W/$etag"
ask "If-Range: another tag" 200 "" 0 "$size" -H "Range: bytes=0-9" -H 'If-Range: "other"'
ask "If-Range: another date" 200 "" 0 "$size" -H "Range: bytes=0-9" -H "If-Range: Tue, 02 Jan 2024 03:04:06 GMT"
# HEAD: the head a GET gets, and nothing after it.
ask "HEAD" 200 "" - - -I
cmp -s "$work/head" "$work/head-get" || fail "HEAD: other headers than GET"
ask "range" 206 "bytes 10-19/$size" 10 10 -H "Range: bytes=10-19"
cp "$work/head" "$work/head-get"
port=${base##*:}
cookie=$(awk '$6 == "tessora_phone" {print $6 "=" $7}' "$work/jar")
exec 5<>"/dev/tcp/127.0.0.1/$port"
printf 'HEAD /file/%s/x.mp4 HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nCookie: %s\r\nRange: bytes=10-19\r\n\r\n' "$id" "$port" "$cookie" >&5
cat <&5 >"$work/head"
exec 5<&-
cmp -s "$work/head" "$work/head-get" || fail "HEAD of a range: not the head of its GET, or more: $(cat -A "$work/head")"
# None of those was the whole file arriving... except the whole and the suffixes: one report.
wait_for 10 grep -qx "downloaded $session" "$work/fixture.log"
[ "$(grep -c '^downloaded ' "$work/fixture.log")" = 1 ] || fail "reported more than once"

# A second job of the same bytes, cut at 90 % and resumed.
cp -p "$src" "$work/src/again.mp4"
echo "file $work/src/again.mp4" >&3
wait_for 10 sh -c "[ \$(grep -c '^queued ' '$work/fixture.log') = 2 ]"
session2=$(sed -n 's/^queued //p' "$work/fixture.log" | sed -n 2p)
id2=$(curl -sS -b "$work/jar" "$base/api/outbox?from=curl" | jq -r '.files[] | select(.name == "again.mp4") | .id')
url="$base/file/$id2/again.mp4"
cut=$((size * 9 / 10))
# The reader stops after exactly $cut bytes: curl is cut off mid-body.
{ curl -sS -b "$work/jar" "$url" 2>/dev/null || true; } | head -c "$cut" >"$work/part"
[ "$(stat -c %s "$work/part")" = "$cut" ] || fail "the cut download kept $(stat -c %s "$work/part") bytes"
if grep -q "^downloaded $session2" "$work/fixture.log"; then fail "a cut download was reported"; fi
curl -sS -b "$work/jar" -C - -o "$work/part" -D "$work/head" "$url" || fail "resume failed"
[ "$(head -1 "$work/head" | cut -d' ' -f2)" = 206 ] || fail "the resume was answered $(head -1 "$work/head")"
cmp -s "$src" "$work/part" || fail "the resumed download differs"
wait_for 10 grep -qx "downloaded $session2" "$work/fixture.log"

# Changed between the cut and the resume: a browser's If-Range gets the new file whole.
tag2=$(header ETag)
head -c "$size" /dev/urandom >"$work/src/again.mp4"
ask "changed since" 200 "" - - -H "Range: bytes=$cut-" -H "If-Range: $tag2"
cmp -s "$work/src/again.mp4" "$work/body" || fail "changed since: not the new file"
[ "$(header ETag)" != "$tag2" ] || fail "changed since: the same ETag"

# Invited phones only, ranges too.
code=$(curl -sS -o "$work/body" -w '%{http_code}' -H "Range: bytes=0-9" "$url")
[ "$code" = 403 ] || fail "a stranger's range was answered $code"
echo quit >&3
echo "ok: download-ranges"

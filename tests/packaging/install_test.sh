#!/usr/bin/env bash
# What `cmake --install` (and so `make install` and the package) puts on a
# system: the program without debug information, the launcher entry and the
# software-centre description that the desktop's validators accept, and the
# icon at every size. Installs from a finished build into a staging folder.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
for tool in desktop-file-validate appstreamcli readelf python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# As a package build stages it: DESTDIR, prefix /usr, no --strip asked for.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install failed"; }
root="$work/stage/usr"

# ---- the program ----
bin="$root/bin/tessora"
[ -x "$bin" ] || fail "no program at bin/tessora"
readelf -S "$bin" | grep -q '\.debug_info' && fail "the installed program carries debug information"
readelf -S "$build/tessora" | grep -q '\.debug_info' || fail "the build itself should keep its debug information (RelWithDebInfo)"
"$bin" --help >/dev/null || fail "the installed program does not run"

# ---- the launcher entry and the software-centre description ----
desktop="$root/share/applications/com.tessora.app.desktop"
[ -f "$desktop" ] || fail "no launcher entry"
desktop-file-validate "$desktop" >"$work/dfv.log" 2>&1 || { cat "$work/dfv.log"; fail "desktop-file-validate"; }
[ -s "$work/dfv.log" ] && { cat "$work/dfv.log"; fail "desktop-file-validate had remarks"; }
grep -qx 'Exec=tessora %F' "$desktop" || fail "the entry does not hand files to the program"
meta="$root/share/metainfo/com.tessora.app.metainfo.xml"
[ -f "$meta" ] || fail "no metainfo"
appstreamcli validate --no-net --pedantic "$meta" >"$work/as.log" 2>&1 || { cat "$work/as.log"; fail "appstreamcli validate"; }
grep -Eq '^[EW]:' "$work/as.log" && { cat "$work/as.log"; fail "appstreamcli validate had errors or warnings"; }
# The description names the installed entry and program.
grep -q '<launchable type="desktop-id">com.tessora.app.desktop</launchable>' "$meta" || fail "launchable is not the entry"
grep -q '<binary>tessora</binary>' "$meta" || fail "metainfo does not name the program"

# ---- icons ----
[ -f "$root/share/icons/hicolor/scalable/apps/tessora.svg" ] || fail "no scalable icon"
python3 - "$root/share/icons/hicolor" <<'PY' || fail "icons"
import struct, sys
base = sys.argv[1]
for n in (16, 24, 32, 48, 64, 128, 256, 512):
    path = f"{base}/{n}x{n}/apps/tessora.png"
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        sys.exit(f"{path} is not a PNG")
    w, h = struct.unpack(">II", head[16:24])
    if (w, h) != (n, n):
        sys.exit(f"{path} is {w}x{h}")
PY
echo "ok: install"

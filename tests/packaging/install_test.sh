#!/usr/bin/env bash
# What `cmake --install` (and so `make install` and the package) puts on a
# system: the program without debug information, the launcher entry and the
# software-centre description that the desktop's validators accept, the
# icon at every size, the man page, the shell completions where each shell
# looks for them, and the firewall rules. Installs from a finished build into
# staging folders, and the package into a dpkg root of its own.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)
for tool in desktop-file-validate appstreamcli readelf python3 dpkg dpkg-deb man; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
cpack=$(dirname "$(command -v cmake)")/cpack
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

# ---- man page, completions, firewall rules ----
same() { cmp -s "$1" "$2" || fail "$2 is not a copy of $1"; }
# The folders each shell reads: bash-completion's loader, Debian's zsh, fish.
completion_files() {  # SHARE_DIR ZSH_DIR
  same "$src/packaging/completions/tessora.bash" "$1/bash-completion/completions/tessora"
  same "$src/packaging/completions/_tessora" "$2/_tessora"
  same "$src/packaging/completions/tessora.fish" "$1/fish/vendor_completions.d/tessora.fish"
}
man_page=$build/packaging/tessora.1
if [ -f "$man_page" ]; then
  same "$man_page" "$root/share/man/man1/tessora.1"
  # `man tessora`, found by name.
  [ "$(MANPATH="$root/share/man" man -w tessora)" = "$root/share/man/man1/tessora.1" ] || fail "man does not find tessora(1)"
  MANPATH="$root/share/man" MANWIDTH=100 man tessora 2>/dev/null | grep -q '^SYNOPSIS' || fail "man tessora does not render"
elif command -v scdoc >/dev/null; then
  fail "scdoc is installed, yet the build made no man page"
fi
completion_files "$root/share" "$root/share/zsh/vendor-completions"
same "$src/packaging/firewall/tessora.xml" "$root/lib/firewalld/services/tessora.xml"
same "$src/packaging/firewall/tessora.ufw" "$work/stage/etc/ufw/applications.d/tessora"
# Nothing outside the staging folder.
grep -- '^-- Installing: \|^-- Up-to-date: ' "$work/install.log" | grep -v -- " $work/stage/" && fail "installed outside DESTDIR"

# Each shell finds its installed completion by the command's name.
mkdir -p "$work/bin" && ln -s "$bin" "$work/bin/tessora"
if command -v bash >/dev/null && [ -f /usr/share/bash-completion/bash_completion ]; then
  XDG_DATA_DIRS="$root/share" bash --norc --noprofile -c \
    'source /usr/share/bash-completion/bash_completion; __load_completion tessora && complete -p tessora' \
    2>&1 | grep -q -- '-F _tessora tessora' || fail "bash-completion does not load the installed completion"
fi
if command -v zsh >/dev/null; then
  zsh -f -c "fpath=(${root}/share/zsh/vendor-completions \$fpath); autoload -U compinit; compinit -u -D; (( \$+_comps[tessora] ))" ||
    fail "zsh does not find the installed completion"
fi
if command -v fish >/dev/null; then
  PATH="$work/bin:$PATH" fish --no-config -c 'set fish_complete_path $argv[1]; complete -C "tessora re"' \
    "$root/share/fish/vendor_completions.d" | grep -q '^receive' || fail "fish does not find the installed completion"
fi

# Outside /usr: the local folders zsh and firewalld read; ufw's is fixed.
DESTDIR="$work/local" cmake --install "$build" --prefix /usr/local >"$work/local.log" 2>&1 || { cat "$work/local.log"; fail "install to /usr/local failed"; }
completion_files "$work/local/usr/local/share" "$work/local/usr/local/share/zsh/site-functions"
same "$src/packaging/firewall/tessora.xml" "$work/local/etc/firewalld/services/tessora.xml"
same "$src/packaging/firewall/tessora.ufw" "$work/local/etc/ufw/applications.d/tessora"

# ---- the package ----
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/tessora_*.deb)
dpkg-deb -I "$deb" conffiles | grep -qx '/etc/ufw/applications.d/tessora' || fail "the ufw profile is not a conffile of the package"
# Installed into a dpkg root of its own: the package's files, where the
# staged install put them, and no other.
mkdir -p "$work/root/var/lib/dpkg/info" "$work/root/var/lib/dpkg/updates"
: >"$work/root/var/lib/dpkg/status"
dpkg --root="$work/root" --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$work/root" -L tessora | sort >"$work/listed"
wanted=(/usr/bin/tessora /usr/share/bash-completion/completions/tessora /usr/share/zsh/vendor-completions/_tessora
        /usr/share/fish/vendor_completions.d/tessora.fish /usr/lib/firewalld/services/tessora.xml
        /etc/ufw/applications.d/tessora /usr/lib/systemd/user/tessora.service)
if [ -f "$man_page" ]; then wanted+=(/usr/share/man/man1/tessora.1); fi
for f in "${wanted[@]}"; do
  grep -qxF "$f" "$work/listed" || fail "the package does not hold $f"
  [ -f "$work/root$f" ] || fail "installing the package gave no $f"
  [ "$f" = /usr/bin/tessora ] || same "$work/stage$f" "$work/root$f"
done
echo "ok: install"

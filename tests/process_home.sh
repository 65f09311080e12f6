# For the tests that run tessora as real processes: a scratch folder and the
# processes started into `pids`, all gone at exit, the latest started first
# (a process on a terminal goes before the script that holds it).
work=$(mktemp -d)
pids=()
cleanup() {
  disown -a 2>/dev/null || true  # no job notices for the processes killed below
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -9 "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# side NAME -> the environment of one computer: a home of its own; no bus of
# this machine (no Avahi advert, no keyring of the user running the test) and
# no desktop, so a bare start is headless unless a case adds one.
side() {
  echo "-u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/config" \
       "XDG_DATA_HOME=$work/$1/data XDG_RUNTIME_DIR=$work/$1/run DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/$1/nobus"
}

count() {  # count PATTERN FILE -> matching lines, 0 for a missing file
  local n
  n=$(grep -c "$1" "$2" 2>/dev/null || true)
  echo "${n:-0}"
}

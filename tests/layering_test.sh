#!/usr/bin/env bash
# No include runs from a lower folder to a higher one: each folder may use
# only the folders listed before it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
order=(core net persist platform discovery transfer web relay booth engine app selftest ui entry)
rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
bad=0
for folder in "${order[@]}"; do
  mine=$(rank "$folder")
  [ -d "$root/$folder" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"${line#*:}")
    theirs=$(rank "$target")
    [ "$theirs" -lt 0 ] && continue
    if [ "$theirs" -gt "$mine" ]; then
      echo "layering: ${file#$root/} includes $target/, a higher folder"
      bad=1
    fi
  done < <(grep -rHE '^#include "[a-z_]+/[a-z_]+\.h"' "$root/$folder" --include=*.h --include=*.cpp || true)
done
[ "$bad" = 0 ] && echo "ok: layering"
exit "$bad"

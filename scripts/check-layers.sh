#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a layer above its own.
# Layers, bottom to top; a folder includes only itself and the folders below
# it (the public header anywhere). The kernel families share one layer.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(platform core kernels text graph render api)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
while IFS= read -r -d '' file; do
  own=${file#src/}
  own=${own%%/*}
  [ -n "${rank[$own]+x}" ] || { echo "$file: folder '$own' is not a layer"; status=1; continue; }
  while IFS=: read -r line include; do
    target=${include%%/*}
    [ "$target" != "$include" ] || continue           # the public header
    [ -n "${rank[$target]+x}" ] || continue           # not one of ours
    if [ "${rank[$target]}" -gt "${rank[$own]}" ]; then
      echo "$file:$line: includes $include ($target is above $own)"
      status=1
    fi
  done < <(grep -n -o -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$file" |
           sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/')
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0)

if [ $status -ne 0 ]; then
  echo "layers: ${layers[*]} (each includes only itself and those before it)"
fi
exit $status

#!/usr/bin/env bash
# Fails when a source file includes a folder that is not below its own in the layer order, so the
# order written in the README cannot quietly erode. Folders on one line share a rank and may not
# include each other (middleware and controller, for one, never do).
set -euo pipefail
cd "$(dirname "$0")/../src"

layers=(
  "utils"
  "apperr config"
  "model"
  "repository"
  "service"
  "http"
  "api"
  "s3/wire"
  "s3"
  "middleware controller"
  "router"
  "app"
)

declare -A rank
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do rank[$folder]=$i; done
done
rank[main.cpp]=${#layers[@]}

status=0
# A folder's place is that of its own entry ("s3/wire") or else of its top folder ("s3").
# Sets `placed` rather than printing: a subshell per include would make the check slow.
place() {
  local first=${1%%/*} rest=${1#*/}
  if [ -n "${rank[$first/${rest%%/*}]+x}" ]; then placed=$first/${rest%%/*}; else placed=$first; fi
}

while IFS= read -r file; do
  place "$file"
  own=$placed
  if [ -z "${rank[$own]+x}" ]; then
    echo "$file: folder '$own' has no place in the layer order (scripts/check-layers.sh)" >&2
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    place "$target"
    to=$placed
    [ "$to" = "$own" ] && continue
    if [ -z "${rank[$to]+x}" ]; then
      echo "src/$file:$line: includes \"$target\" from folder '$to', which has no place in the layer order" >&2
      status=1
    elif [ "${rank[$to]}" -ge "${rank[$own]}" ]; then
      echo "src/$file:$line: $own includes \"$target\", which is not below it" >&2
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1:\2/')
done < <(find . -name '*.cpp' -o -name '*.hpp' | sed 's|^\./||' | sort)

# Doors reach records and contents only through the services: none includes a repository or the blob
# store, or names one of their types.
doors=(api s3 webdav middleware controller router)
for door in "${doors[@]}"; do
  [ -d "$door" ] || continue
  while IFS= read -r hit; do
    echo "src/$hit: a door names a repository or the blob store; call a service instead" >&2
    status=1
  done < <(grep -rnE '#[[:space:]]*include[[:space:]]*"(repository/|service/(folder_)?blob_store)|\brepository::[A-Za-z]+Repo\b|\b[A-Z][A-Za-z]*Repo\b|\b(Folder)?BlobStore\b' "$door" || true)
done

[ $status -eq 0 ] && echo "layers: every include points down, and no door names a repository"
exit $status

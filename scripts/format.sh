#!/usr/bin/env bash
# Formats the tracked C and C++ sources with the repository's .clang-format
# (clang-format 14, as on Debian 12).
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   list the files that differ and fail
# Generated files are not tracked; committed generated tables carry
# "clang-format off" and are left as their generator wrote them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/packages.sh
qel_install_packages clang-format

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' '*.cc')
if [[ "${1:-}" == "--check" ]]; then
  # Files whose exact content was found formatted before, under the same
  # .clang-format and clang-format, are not checked again: a fresh clone on
  # the same machine checks only what changed. The cache holds one empty file
  # per formatted blob.
  key=$( (clang-format --version; cat .clang-format) | sha1sum | cut -c1-16)
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/qel-format/$key"
  mkdir -p "$cache" 2>/dev/null || cache=""
  declare -A blob_of changed bad_set
  while read -r _ blob _ path; do
    blob_of[$path]=$blob
  done < <(git ls-files -s '*.cpp' '*.h' '*.c' '*.cc')
  # A file changed since it was staged is checked as it stands, never cached.
  while IFS= read -r path; do
    changed[$path]=1
  done < <(git diff --name-only)
  todo=()
  for f in "${files[@]}"; do
    blob=${blob_of[$f]:-}
    if [[ -n $cache && -n $blob && -z ${changed[$f]:-} && -e "$cache/$blob" ]]; then
      continue
    fi
    todo+=("$f")
  done
  # One clang-format per file, as many at once as there are processors.
  mapfile -t bad < <( ((${#todo[@]})) && printf '%s\0' "${todo[@]}" |
    xargs -0 -n 8 -P "$(nproc)" sh -c \
      'for f; do clang-format --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh |
    sort)
  for f in "${bad[@]}"; do
    bad_set[$f]=1
  done
  if [[ -n $cache ]]; then
    for f in "${todo[@]}"; do
      if [[ -z ${bad_set[$f]:-} && -z ${changed[$f]:-} && -n ${blob_of[$f]:-} ]]; then
        : >"$cache/${blob_of[$f]}"
      fi
    done
  fi
  if ((${#bad[@]})); then
    printf 'Not formatted (run scripts/format.sh):\n'
    printf '  %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files checked (${#todo[@]} of them by clang-format, the rest known formatted)"
else
  clang-format --style=file -i "${files[@]}"
fi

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
  # One clang-format per file, as many at once as there are processors.
  mapfile -t bad < <(printf '%s\0' "${files[@]}" |
    xargs -0 -n 8 -P "$(nproc)" sh -c \
      'for f; do clang-format --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh |
    sort)
  if ((${#bad[@]})); then
    printf 'Not formatted (run scripts/format.sh):\n'
    printf '  %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files checked"
else
  clang-format --style=file -i "${files[@]}"
fi

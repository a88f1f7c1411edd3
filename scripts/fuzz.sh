#!/usr/bin/env bash
# Builds every libFuzzer target of the tree with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each in turn, seeded with its
# module's corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    each target for SECONDS (default 60)
#   scripts/fuzz.sh --runs N [TARGET...]     each target for N inputs (CI)
#
# A target is any program a module links with -fsanitize=fuzzer in its
# `if(QEL_FUZZ)` block: the build lists them in qel-fuzz-targets.txt, so a new
# module only adds its targets. A target is seeded with every folder named
# Corpus of its module (read with its subfolders). New corpus entries go to
# build/fuzz/corpus/<target>; a crash is written to build/fuzz/crashes/<target>/
# and the script fails. Keep every crash as a case in the module's corpus
# once it is fixed: the normal test run replays those folders.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
qel_install_packages

limit=(-max_total_time=60)
case "${1:-}" in
  # A counted run (CI) is seeded, so that a failure can be replayed and a
  # green run stays green; timed runs explore with a fresh seed each time.
  --runs) limit=(-runs="$2" -seed=1); shift 2 ;;
  '' | *[!0-9]*) ;;
  *) limit=(-max_total_time="$1"); shift ;;
esac
wanted=("$@")

build=${QEL_FUZZ_BUILD_DIR:-$root/build/fuzz}
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQEL_TESTS=OFF -DQEL_FUZZ=ON >/dev/null

# name <TAB> program <TAB> module folder, one line per target.
declare -A program folder
targets=()
while IFS=$'\t' read -r name path module; do
  program[$name]=$path
  folder[$name]=$module
  targets+=("$name")
done <"$build/qel-fuzz-targets.txt"
if ((${#wanted[@]})); then
  for name in "${wanted[@]}"; do
    [[ -n ${program[$name]:-} ]] || { echo "unknown target $name (known: ${targets[*]})" >&2; exit 2; }
  done
  targets=("${wanted[@]}")
fi
nice -n 10 ninja -C "$build" -j "${QEL_FUZZ_JOBS:-2}" "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  mapfile -t seeds < <(find "$root/${folder[$target]}" -type d -name Corpus | sort)
  work=$build/corpus/$target
  crashes=$build/crashes/$target
  mkdir -p "$work" "$crashes"
  echo "== $target (${limit[*]}, ${#seeds[@]} seed folders)"
  if ! "${program[$target]}" "$work" "${seeds[@]}" "${limit[@]}" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" -print_final_stats=1 2>"$build/$target.log"; then
    echo "$target found a failure; see $crashes and $build/$target.log" >&2
    status=1
  fi
  tail -n 12 "$build/$target.log"
done
exit $status

#!/usr/bin/env bash
# Makes the decoder's test clips: for every row of clips.txt an Annex B
# stream <name>.264 and, from the same ffmpeg run, the trace of every header
# the encoder wrote (trace_headers on the encoder's output), <name>.trace, in
# the output folder. B-frames stay off (-bf 0) unless a row's x264
# parameters ask. Four clips are made at a time; a clip newer than this
# script and its table is kept. Names after the table make only those rows.
# Every clip has a lock of its own, so test programs running at the same
# time wait only for the clips they share.
#   make-clips.sh <output folder> [<table> [<name>...]]
#   (the table defaults to clips.txt here)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
table="${2:-$here/clips.txt}"
shift $(($# < 2 ? $# : 2))
declare -A wanted=()
for name in "$@"; do wanted["$name"]=1; done
mkdir -p "$out"

trim() { local s="$1"; s="${s#"${s%%[![:space:]]*}"}"; printf '%s' "${s%"${s##*[![:space:]]}"}"; }

make_clip() {
  local name="$1" source="$2" size="$3" frames="$4" filter="$5" pixfmt="$6" profile="$7" params="$8"
  exec {lock}>"$out/.$name.lock"
  flock "$lock"
  if [[ "$out/$name.trace" -nt "$table" && "$out/$name.trace" -nt "$0" && -s "$out/$name.264" ]]; then
    return 0
  fi
  local graph="${source}=size=${size}:rate=10"
  [[ -n "$filter" ]] && graph="${graph},${filter}"
  ffmpeg -nostdin -hide_banner -nostats -loglevel info -y -f lavfi -i "$graph" -frames:v "$frames" \
    -pix_fmt "$pixfmt" -bf 0 -c:v libx264 -profile:v "$profile" -x264-params "$params" \
    -bsf:v trace_headers -f h264 "$out/$name.264" >"$out/$name.trace.part" 2>&1 ||
    { cat "$out/$name.trace.part" >&2; return 1; }
  # The trace appears only when the clip is complete.
  mv "$out/$name.trace.part" "$out/$name.trace"
}

pids=()
while IFS='|' read -r name source size frames filter pixfmt profile params _; do
  # Names hold no spaces: trimmed without a subshell, as every row is read.
  name="${name//[[:space:]]/}"
  [[ -z "$name" || "$name" == \#* ]] && continue
  ((${#wanted[@]} == 0)) || [[ -n "${wanted[$name]:-}" ]] || continue
  if [[ "$out/$name.trace" -nt "$table" && "$out/$name.trace" -nt "$0" &&
        -s "$out/$name.264" ]]; then
    continue
  fi
  while (($(jobs -rp | wc -l) >= 4)); do wait -n; done
  make_clip "$name" "$(trim "$source")" "$(trim "$size")" "$(trim "$frames")" \
    "$(trim "$filter")" "$(trim "$pixfmt")" "$(trim "$profile")" "$(trim "$params")" &
  pids+=($!)
done <"$table"
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status

#!/usr/bin/env bash
# Makes the scalable test streams of a table (svc-streams.txt): for every
# row the base stream <name>.avc.264 with ffmpeg and libx264 (B-frames
# off), then <name>.svc.264 with the writer's command-line form, and what
# ffmpeg makes of them: the MD5 lines of `ffmpeg -threads 1 -f framemd5` of
# both (<name>.avc.md5, <name>.svc.md5; the scalable stream read as raw
# H.264, which probing does not recognise) and the scalable stream with the
# unit types of the upper layers removed by filter_units
# (<name>.filtered.264). A row newer than this script, the table and the
# writer is kept; one lock serialises the test programs that run this at
# the same time.
#   make-svc-streams.sh <output folder> <writer program> [<table>]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
writer="$2"
table="${3:-$here/svc-streams.txt}"
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9

trim() { local s="$1"; s="${s#"${s%%[![:space:]]*}"}"; printf '%s' "${s%"${s##*[![:space:]]}"}"; }

make_row() {
  local name="$1" source="$2" size="$3" frames="$4" profile="$5" params="$6" layers="$7"
  local base="$out/$name"
  # A source may carry filters after a comma ("testsrc2,fade=in:0:6").
  local graph="${source%%,*}=size=${size}:rate=10"
  [[ "$source" == *,* ]] && graph="${graph},${source#*,}"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$graph" \
    -frames:v "$frames" -pix_fmt yuv420p -bf 0 -c:v libx264 -profile:v "$profile" \
    -x264-params "$params" -f h264 "$base.avc.264"
  "$writer" "$base.avc.264" "$base.svc.part" "$layers"
  md5() {
    ffmpeg -nostdin -v error -y -threads 1 -f h264 -i "$1" -fps_mode passthrough \
      -pix_fmt yuv420p -f framemd5 "$2"
  }
  md5 "$base.avc.264" "$base.avc.md5"
  md5 "$base.svc.part" "$base.svc.md5"
  ffmpeg -nostdin -v error -y -f h264 -i "$base.svc.part" -c copy \
    -bsf:v 'filter_units=remove_types=14|15|20' -f h264 "$base.filtered.264"
  # The scalable stream appears last: a row is complete when it exists.
  mv "$base.svc.part" "$base.svc.264"
}

pids=()
while IFS='|' read -r name source size frames profile params layers _; do
  name="$(trim "$name")"
  [[ -z "$name" || "$name" == \#* ]] && continue
  if [[ "$out/$name.svc.264" -nt "$table" && "$out/$name.svc.264" -nt "$0" &&
        "$out/$name.svc.264" -nt "$writer" ]]; then
    continue
  fi
  while (($(jobs -rp | wc -l) >= 4)); do wait -n; done
  make_row "$name" "$(trim "$source")" "$(trim "$size")" "$(trim "$frames")" \
    "$(trim "$profile")" "$(trim "$params")" "$(trim "$layers")" &
  pids+=($!)
done <"$table"
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status

#!/usr/bin/env bash
# The X servers that the drawing tests of one CTest run share (one test at a
# time on each; Platform/Gl/Tests/QelGlTestSupport.h takes them):
#   xvfb-pool.sh start <folder> [count]   count servers (default: twice the
#                                         processors, for the fresh processes
#                                         of death tests, at most eight)
#   xvfb-pool.sh stop <folder>
# CTest runs start and stop as the set-up and clean-up of a fixture. The
# servers also end with the CTest run that started them, should it be
# interrupted before the clean-up.
set -euo pipefail
command="${1:-}"
pool="${2:-}"
if [[ -z $pool || ($command != start && $command != stop) ]]; then
  echo "usage: $0 start|stop <folder> [count]" >&2
  exit 2
fi

stop() {
  if [[ -f $pool/pids ]]; then
    while read -r pid; do
      kill "$pid" 2>/dev/null || true
    done <"$pool/pids"
  fi
  rm -rf "$pool"
}

stop
[[ $command == stop ]] && exit 0
command -v Xvfb >/dev/null || exit 0

count="${3:-$((2 * $(nproc)))}"
((count > 8)) && count=8
mkdir -p "$pool"
pids=()
for ((i = 0; i < count; i++)); do
  # -displayfd: the server picks a free display number and writes it there.
  # The same screen and options as a test's own server.
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp +extension GLX \
    3>"$pool/$i.number" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  echo "$!" >>"$pool/pids"
done

# A loaded machine starts Xvfb slowly: wait up to a minute for each number.
: >"$pool/displays.new"
for ((i = 0; i < count; i++)); do
  for ((t = 0; t < 600; t++)); do
    number="$(tr -dc 0-9 <"$pool/$i.number")"
    [[ -n $number ]] && break
    sleep 0.1
  done
  if [[ -n $number ]]; then
    echo "$number" >>"$pool/displays.new"
  else
    echo "xvfb-pool: server $i did not start; tests start their own" >&2
  fi
done
mv "$pool/displays.new" "$pool/displays"

# The servers end with the CTest run (this script's parent) however it ends.
starter="$PPID"
setsid bash -c '
  while kill -0 "$0" 2>/dev/null; do sleep 2; done
  kill "${@}" 2>/dev/null || true' "$starter" "${pids[@]}" </dev/null >/dev/null 2>&1 &
echo "$!" >>"$pool/pids"
echo "xvfb-pool: displays $(tr '\n' ' ' <"$pool/displays")"

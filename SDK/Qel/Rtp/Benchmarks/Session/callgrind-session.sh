#!/bin/bash
# Instructions per received 1,200-octet RTP packet: our session (UDP
# transport, ProcessPacket, RTCP accounting, onRtpReceived) against
# GStreamer's udpsrc ! rtpbin ! fakesink, each counted by callgrind over
# the whole receiving process. The count per packet is the difference of a
# long and a short run divided by the difference of their packets, so that
# start-up and shut-down cancel out. Runs in a network namespace of its own
# (root); needs valgrind and gst-launch-1.0. Also prints the loopback
# throughput of the session against a plain sendmsg/recvfrom loop.
set -euo pipefail
cd "$(dirname "$0")/../../../../.."
if [ -z "${QEL_IN_NETNS:-}" ]; then
  build=build/bench
  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCHMARKS=ON >/dev/null
  cmake --build $build -j2 --target qel_rtp_session_bench >/dev/null
  exec env QEL_IN_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
bench=build/bench/SDK/Qel/Rtp/qel_rtp_session_bench
"$bench" pps 200000
out=$(mktemp -d)
short=1000
long=6000
rate=500
count() { # name packets start-up-seconds command...
  local name=$1 n=$2 startup=$3
  shift 3
  timeout 120 valgrind --tool=callgrind --callgrind-out-file="$out/$name-$n.out" "$@" \
    >/dev/null 2>&1 &
  local pid=$!
  sleep "$startup"
  "$bench" send "$n" 9000 $rate
  wait $pid || true
  callgrind_annotate "$out/$name-$n.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}
for who in session gstreamer; do
  for n in $short $long; do
    if [ $who = session ]; then
      ir[$n]=$(count $who $n 4 "$bench" receive $n 9000)
    else
      # GStreamer under valgrind takes long to start listening.
      ir[$n]=$(count $who $n 15 gst-launch-1.0 -q udpsrc port=9000 num-buffers=$n \
        caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96" \
        ! rtpbin.recv_rtp_sink_0 rtpbin name=rtpbin ! fakesink)
    fi
  done
  echo "$who: $(( (ir[$long] - ir[$short]) / (long - short) )) instructions per received packet"
done
rm -rf "$out"

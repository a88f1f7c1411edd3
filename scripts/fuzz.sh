#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a given time,
# seeded with the saved corpus.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Targets: QelXmlTokenizerFuzz, QelPacketFuzz, QelXsdSampleFuzz,
# QelH264SyntaxFuzz, QelH264PayloadFuzz, QelH264SvcPacketTrackerFuzz
# (default: all, one after the other). New corpus entries
# go to build/fuzz/corpus/<target>; a crash is written to
# build/fuzz/crashes/<target>/ and the script fails. Keep every crash as a
# case once it is fixed: the normal test run replays these folders. XML:
# SDK/Qel/Xml/Tests/Corpus/Crashes (name it *.xml); H.264 syntax:
# SDK/Qel/Video/H264/Common/Tests/Corpus (name it crash-*.bin); H.264
# payload and tracker: SDK/Qel/Video/H264/Payload/Tests/Corpus/Payload and
# .../Tracker (name it crash-*.bin).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(QelXmlTokenizerFuzz QelPacketFuzz QelXsdSampleFuzz QelH264SyntaxFuzz QelH264PayloadFuzz QelH264SvcPacketTrackerFuzz)

build=${QEL_FUZZ_BUILD_DIR:-$root/build/fuzz}
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQEL_TESTS=OFF -DQEL_FUZZ=ON >/dev/null
nice -n 10 ninja -C "$build" -j "${QEL_FUZZ_JOBS:-4}" "${targets[@]}"

corpus_root=$root/SDK/Qel/Xml/Tests/Corpus
h264_root=$root/SDK/Qel/Video/H264/Common/Tests
payload_root=$root/SDK/Qel/Video/H264/Payload/Tests/Corpus
status=0
for target in "${targets[@]}"; do
  folder=SDK/Qel/Xml
  case $target in
    QelXmlTokenizerFuzz) seeds=("$corpus_root/Tokenizer" "$corpus_root/Packet" "$corpus_root/Sample" "$corpus_root/Crashes") ;;
    QelPacketFuzz) seeds=("$corpus_root/Packet" "$corpus_root/Crashes") ;;
    QelXsdSampleFuzz) seeds=("$corpus_root/Sample" "$corpus_root/Crashes") ;;
    QelH264SyntaxFuzz) folder=SDK/Qel/Video/H264/Common; seeds=("$h264_root/Corpus") ;;
    QelH264PayloadFuzz) folder=SDK/Qel/Video/H264/Payload; seeds=("$payload_root/Payload") ;;
    QelH264SvcPacketTrackerFuzz) folder=SDK/Qel/Video/H264/Payload; seeds=("$payload_root/Tracker") ;;
    *) echo "unknown target $target" >&2; exit 2 ;;
  esac
  work=$build/corpus/$target
  crashes=$build/crashes/$target
  mkdir -p "$work" "$crashes"
  echo "== $target for ${seconds}s"
  if ! "$build/$folder/$target" "$work" "${seeds[@]}" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" -print_final_stats=1 2>"$build/$target.log"; then
    echo "$target found a failure; see $crashes and $build/$target.log" >&2
    status=1
  fi
  tail -n 12 "$build/$target.log"
done
exit $status

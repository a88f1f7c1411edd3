#!/usr/bin/env bash
# Builds FFmpeg's H.264 DSP functions (decoder only, static, with nasm) from
# Debian's ffmpeg source package, for the codec core benchmark only: Debian's
# libavcodec does not export them. Never part of the test build.
#
#   build-ffmpeg-h264dsp.sh <build folder>
# leaves <build folder>/ffmpeg-h264dsp/{src,lib} and prints the source folder.
set -euo pipefail
out="$(realpath -m "${1:?build folder}")/ffmpeg-h264dsp"
mkdir -p "$out/apt/lists/partial" "$out/src"
# A private deb-src list: the machine's own sources stay as they are.
cat > "$out/apt/sources.list" <<LIST
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian-security bookworm-security main
LIST
apt_opts=(-o Dir::Etc::SourceList="$out/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$out/apt/lists" -o DPkg::Lock::Timeout=600)
command -v nasm >/dev/null || apt-get -o DPkg::Lock::Timeout=600 install -y nasm >/dev/null
if [ ! -f "$out/src/.unpacked" ]; then
  apt-get "${apt_opts[@]}" update >/dev/null
  (cd "$out/src" && apt-get "${apt_opts[@]}" source ffmpeg >/dev/null)
  touch "$out/src/.unpacked"
fi
src="$(find "$out/src" -maxdepth 1 -type d -name 'ffmpeg-*' | head -1)"
if [ ! -f "$src/libavcodec/libavcodec.a" ]; then
  (cd "$src" && ./configure --disable-everything --enable-decoder=h264 --disable-programs \
    --disable-doc --disable-avdevice --disable-avformat --disable-swresample --disable-swscale \
    --disable-avfilter --disable-postproc --enable-static --disable-shared --disable-debug \
    --enable-pic >/dev/null && nice make -j3 libavcodec/libavcodec.a libavutil/libavutil.a >/dev/null)
fi
echo "$src"

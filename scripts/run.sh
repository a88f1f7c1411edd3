#!/usr/bin/env bash
# Builds a Release tree and starts the native-messaging host in line mode
# ("-debug"): type one JSON request per line, the host answers one line each;
# Ctrl-D ends it.
#
#   scripts/run.sh                     build, then start the host
#   scripts/run.sh --install-manifest  build, then install the Chromium
#                                      native-messaging manifest for this
#                                      build and leave (the browser starts
#                                      the host itself)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/packages.sh"

host_name="com.zelto.client_for_web"
extension_id="legahphkkhabmhndpcphbfmjbibkcnpn"

install_manifest=0
for arg in "$@"; do
  case "$arg" in
    --install-manifest) install_manifest=1 ;;
    *) echo "usage: $0 [--install-manifest]" >&2; exit 2 ;;
  esac
done

build="$root/build/release"
qel_install_packages_once "$build" >&2
# Configured once; afterwards the build itself reruns CMake when a CMake file
# has changed.
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >&2
fi
cmake --build "$build" -j "$(nproc)" --target ZeltoClientForWeb >&2
host="$build/Endpoints/ZeltoClientForWeb/Source/ZeltoClientForWeb"

if ((install_manifest)); then
  folder="${HOME:?HOME must be set}/.config/chromium/NativeMessagingHosts"
  mkdir -p "$folder"
  cat > "$folder/$host_name.json" <<JSON
{
  "name": "$host_name",
  "description": "Zelto video-conferencing endpoint",
  "path": "$host",
  "type": "stdio",
  "allowed_origins": ["chrome-extension://$extension_id/"]
}
JSON
  echo "Installed $folder/$host_name.json (host: $host)" >&2
  exit 0
fi

echo 'Type one request per line, for example {"type":"RequestGetVersion"}; Ctrl-D ends.' >&2
exec "$host" -debug

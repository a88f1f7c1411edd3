# Debian packages the build, the tests and the host need.
# Sourced by the scripts; installs only what is missing.
QEL_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libjsoncpp-dev
  openssl python3 libxml2-utils coreutils
  libx11-dev xvfb xdotool imagemagick x11-apps
  libyuv-dev libswscale-dev libavutil-dev ffmpeg # video kernels: reference conversions and test pictures
  iproute2  # network-namespace tests: ip link/addr/tuntap and `ip -j addr show`
  tshark python3-aiortc  # RTP/RTCP and rate-shaper tests: dissection, a second RTP implementation
  libevent-dev valgrind  # socket engine benchmark: the libevent baseline, callgrind's counts
  socat gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good  # TCP echo peer; RFC 4571 peer (rtpstreampay/depay)
)

qel_install_packages() {
  local missing=()
  local p
  for p in "${QEL_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
  fi
}

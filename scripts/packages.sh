# Debian packages the build, the tests and the host need.
# Sourced by the scripts; installs only what is missing.
QEL_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libjsoncpp-dev
  openssl python3 libxml2-utils coreutils
  libxml2-dev  # test portal: libxml2 reads the SOAP requests it checks
  libx11-dev xvfb xdotool imagemagick x11-apps
  libxtst-dev  # native window tests: XTest key presses and releases
  libxrandr-dev x11-xserver-utils x11-utils edid-decode  # displays: XRandR monitors; xrandr, xdpyinfo and edid-decode as the tests' references
  libxext-dev libxfixes-dev libxcomposite-dev xterm  # capture layer: MIT-SHM, XFixes, Composite; xterm windows to capture in its tests
  libyuv-dev libswscale-dev libavutil-dev ffmpeg # video kernels: reference conversions and test pictures
  iproute2  # network-namespace tests: ip link/addr/tuntap and `ip -j addr show`
  sox multimon-ng libsoxr-dev libspeexdsp-dev  # audio tests: DTMF decoding, resampler references
  libavcodec-dev  # audio benchmarks: G.711 against libavcodec
  tshark python3-aiortc  # RTP/RTCP and rate-shaper tests: dissection, a second RTP implementation
  clang libclang-rt-14-dev  # the fuzz targets (libFuzzer), built and briefly run by CI
  libfftw3-dev libwebrtc-audio-processing-dev espeak-ng  # audio processing: FFT and detector references, speech fixtures
  libevent-dev valgrind  # socket engine benchmark: the libevent baseline, callgrind's counts
  socat gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good  # TCP echo peer; RFC 4571 peer (rtpstreampay/depay)
  coturn dnsmasq-base  # STUN: a Binding peer (turnserver); host resolution: a loopback DNS server
  squid tinyproxy curl  # web-proxy transport tests: real HTTP proxies on loopback (squid's basic_ncsa_auth, ntlm_fake_auth), curl as the reference client
  stunnel4  # connection-manager tests: a TLS reverse proxy (stunnel in front of squid)
  nftables  # ICE: the masquerading router namespace (NAT, random loss); protocol-stack loss test
  nftables  # ICE: the masquerading router namespace (NAT, random loss)
  iptables libnetfilter-queue-dev  # impaired-link measurement: the NFQUEUE target and its consumer (delay, jitter, loss keeping addresses)
  python3-aioice  # ICE: a foreign agent for the connectivity-check interop tests
  coturn libnice-dev  # ICE: coturn's turnutils_stunclient at a host candidate; libnice, a foreign agent (Tests/Peers/IceNicePeer)
  gstreamer1.0-tools gstreamer1.0-plugins-good libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev  # H.264 payload tests and benchmark: rtph264pay/rtph264depay
  libspeex-dev libopus-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good  # Speex and Opus plug-ins: the codecs they wrap; GStreamer's speex, opus and RED elements as peers
  libfreetype-dev libglu1-mesa-dev fonts-dejavu-core  # font table generator: FreeType outlines, the GLU tessellator, DejaVu Sans
  libglm-dev  # user-interface tests: glm's matrices as the reference
  nasm  # codec core benchmark: FFmpeg's H.264 DSP built from Debian's ffmpeg source package
  libgl-dev libglx-dev libgl1-mesa-dri  # OpenGL layer: GLX on Mesa (llvmpipe under Xvfb in the tests)
  libudev-dev  # camera layer: udev's video4linux events for hot-plug
  libsrtp2-dev python3-pylibsrtp gstreamer1.0-plugins-bad gstreamer1.0-tools  # SRTP plug-in: libsrtp2; pylibsrtp and srtpdec as references
  ffmpeg libavcodec-dev libavformat-dev  # H.264 decoder tests: clips made with ffmpeg/libx264 at test time, headers checked against trace_headers, macroblocks against the export tool over libavcodec/libavformat
  gstreamer1.0-libav libavcodec-dev libgstreamer-plugins-base1.0-dev  # H.264 decoder plug-in benchmark: rtph264depay ! avdec_h264 against the plug-in over libavcodec
  libx264-dev libopenh264-dev ffmpeg  # H.264 encoder comparison: libx264 and openh264 as peers, ffmpeg's psnr filter
  plasma-workspace-wallpapers  # H.264 encoder rate tests and comparison: real photographs (2560x1600) moved as a camera would
  libx264-dev gstreamer1.0-plugins-bad tshark ffmpeg  # H.264 encoder plug-in tests: libx264 behind the plug-in; pcapparse, rtph264depay, tshark and ffmpeg as peers
  libpulse-dev pulseaudio pulseaudio-utils  # sound layer: the PulseAudio client library; a private server and pactl in its tests
  libasound2-dev  # sound layer: ALSA where no PulseAudio server runs
  libcurl4-openssl-dev  # HTTP stack: the curl plug-in; the network layer fetches PAC scripts with it
  duktape-dev python3-pacparser  # network layer: Duktape's amalgamated source runs PAC scripts; pacparser as the reference
  uuid-dev uuid-runtime faketime  # client library: libuuid for the session key; uuidgen and faketime (an expired root) in its tests
)

# Installs whichever of the packages (the list above plus any given) is
# missing. apt waits for a lock another apt holds instead of failing at once.
qel_install_packages() {
  local wanted=("${QEL_PACKAGES[@]}" "$@")
  local installed missing=() p
  # One query for the whole list: a query per package made every script slow
  # to start.
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
  for p in "${wanted[@]}"; do
    if ! grep -qxF "$p install ok installed" <<<"$installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    local apt=(apt-get -o DPkg::Lock::Timeout=600)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" "${apt[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" "${apt[@]}" install -y -qq "${missing[@]}"
  fi
}

# The same, checked once per change of the package list: the list found
# installed is kept in a stamp in the given folder (a build folder).
qel_install_packages_once() {
  local folder=$1
  shift
  local list="${QEL_PACKAGES[*]} $*"
  local stamp="$folder/.qel-packages"
  if [[ -f $stamp && "$(<"$stamp")" == "$list" ]]; then
    return 0
  fi
  qel_install_packages "$@"
  mkdir -p "$folder"
  printf '%s\n' "$list" >"$stamp"
}

#!/usr/bin/env bash
# The real-browser checks of the native-messaging host (not part of the test
# run). Installs chromium when missing.
#   scripts/browser-test.sh               Chromium, headless, loads the unpacked
#     test extension, which calls chrome.runtime.sendNativeMessage(
#     {"type":"RequestGetVersion"}) through the installed manifest and posts
#     the answer to a loopback server here. Exit status 0 when the version
#     came back.
#   scripts/browser-test.sh --conference  The end-to-end conference of three
#     with the third endpoint's host started by headless Chromium for the
#     conference test extension (Tests/EndToEnd/Tests/BrowserExtension), which
#     keeps it with chrome.runtime.connectNative, sends its in-events and posts
#     what it exchanges to the test's loopback collector; the two others and
#     the servers are the end-to-end harness's (sanitized build, as root for
#     the network namespace). Exit status 0 when the case passed.
# QEL_JOBS sets the build's parallel jobs (default: every processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/packages.sh"
qel_install_packages chromium
browser="$(command -v chromium || command -v chromium-browser)"

case "${1:-}" in
  "") ;;
  --conference)
    build="$root/build/test-asan"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_WARNINGS_AS_ERRORS=ON \
      -DQEL_SANITIZE=ON >/dev/null
    cmake --build "$build" -j "${QEL_JOBS:-$(nproc)}" \
      --target qel_end_to_end_tests ZeltoClientForWebTestHost >/dev/null
    # As scripts/test.sh runs the sanitized programs.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
    transcript="$(mktemp /tmp/zcfw-browser-transcript.XXXXXX)"
    status=0
    ZELTO_TEST_BROWSER="$browser" ZELTO_TEST_BROWSER_TRANSCRIPT="$transcript" \
      "$build/Tests/EndToEnd/qel_end_to_end_tests" \
      --gtest_filter='EndToEndBrowserTest.*' || status=$?
    if [[ -s $transcript ]]; then
      echo "The extension's transcript (in-events sent, what the host wrote, its own steps):"
      python3 - "$transcript" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    line = line.rstrip()
    try:
        entry = json.loads(line)
    except ValueError:
        entry = None
    if not isinstance(entry, dict):
        print("  " + line[:160])
    elif "sent" in entry:
        print("  sent     " + json.dumps(entry["sent"])[:150])
    elif "event" in entry:
        print("  step     " + entry["event"] + (" " + str(entry["error"]) if entry.get("error") else ""))
    else:
        print("  received " + json.dumps(entry.get("message"))[:150])
PY
      echo "(the whole transcript: $transcript)"
    else
      rm -f "$transcript"
    fi
    if ((status == 0)); then
      echo "PASS: the browser's endpoint joined, saw and heard the two others and was seen and heard," \
        "left and stopped cleanly"
    else
      echo "FAIL: see the test's output above" >&2
    fi
    exit "$status"
    ;;
  *)
    echo "usage: $0 [--conference]" >&2
    exit 2
    ;;
esac

host_name="com.zelto.client_for_web"
extension_id="legahphkkhabmhndpcphbfmjbibkcnpn"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "${QEL_JOBS:-$(nproc)}" --target ZeltoClientForWeb >/dev/null
host="$build/Endpoints/ZeltoClientForWeb/Source/ZeltoClientForWeb"

work="$(mktemp -d /tmp/zcfw-browser.XXXXXX)"
cleanup() {
  [[ -n "${browser_pid:-}" ]] && kill "$browser_pid" 2>/dev/null || true
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # Chromium's helper processes may still write to the profile for a moment.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT

# A test home: the manifest goes where Chromium looks for per-user hosts
# (the NativeMessagingHosts folder of its default profile folder).
export HOME="$work/home"
mkdir -p "$HOME/.config/chromium/NativeMessagingHosts"
cat > "$HOME/.config/chromium/NativeMessagingHosts/$host_name.json" <<JSON
{
  "name": "$host_name",
  "description": "Zelto video-conferencing endpoint (browser test)",
  "path": "$host",
  "type": "stdio",
  "allowed_origins": ["chrome-extension://$extension_id/"]
}
JSON

# Loopback server that receives the extension's report.
cat > "$work/server.py" <<'PY'
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        open(sys.argv[2], "wb").write(body)
        self.send_response(200); self.end_headers()
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$work/server.py" "$work/port" "$work/result.json" &
server_pid=$!
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port="$(cat "$work/port")"

cp -r "$root/Endpoints/ZeltoClientForWeb/Source/Tests/BrowserExtension" "$work/extension"
sed -i -e "s/@HOST_NAME@/$host_name/" -e "s/@PORT@/$port/" "$work/extension/background.js"

"$browser" --headless=new --no-sandbox --disable-gpu --no-first-run \
  --user-data-dir="$HOME/.config/chromium" \
  --disable-features=DisableLoadExtensionCommandLineSwitch \
  --load-extension="$work/extension" --disable-extensions-except="$work/extension" \
  about:blank >"$work/chromium.log" 2>&1 &
browser_pid=$!

for _ in $(seq 600); do
  [[ -s "$work/result.json" ]] && break
  kill -0 "$browser_pid" 2>/dev/null || break
  sleep 0.1
done

if [[ ! -s "$work/result.json" ]]; then
  echo "FAIL: no answer from the extension within 60 s. Chromium said:" >&2
  tail -n 30 "$work/chromium.log" >&2
  exit 1
fi
echo "Extension reported: $(cat "$work/result.json")"
if grep -q '"version":"1.3.7_0003"' "$work/result.json"; then
  echo "PASS: the browser received the host's version"
else
  echo "FAIL: unexpected answer" >&2
  exit 1
fi

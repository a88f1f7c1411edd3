// Filled in by scripts/browser-test.sh: the native host's name and the port
// of the loopback server that collects the result.
const HOST_NAME = "@HOST_NAME@";
const REPORT_URL = "http://127.0.0.1:@PORT@/result";

function report(outcome) {
  return fetch(REPORT_URL, { method: "POST", body: JSON.stringify(outcome) }).catch(() => {});
}

chrome.runtime.sendNativeMessage(
  HOST_NAME,
  { type: "RequestGetVersion", _direction: 1 },
  (reply) => {
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
    report({ reply: reply === undefined ? null : reply, error });
  }
);

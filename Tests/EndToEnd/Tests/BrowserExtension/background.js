// Filled in by the end-to-end test: the native host's name and the port of
// its loopback collector.
const HOST_NAME = "@HOST_NAME@";
const COLLECTOR = "http://127.0.0.1:@PORT@";

// Everything goes to the collector in the order it happened, in batches:
// one post at a time carries all that came while the one before was out (a
// post per message falls behind the host's frequent out-events).
let pending = [];
let flushing = false;
async function flush() {
  flushing = true;
  while (pending.length) {
    const batch = pending;
    pending = [];
    await fetch(COLLECTOR + "/transcript", { method: "POST", body: JSON.stringify(batch) }).catch(
      () => {}
    );
  }
  flushing = false;
}
function post(entry) {
  pending.push(entry);
  if (!flushing) flush();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function run() {
  const config = await (await fetch(COLLECTOR + "/config")).json();
  const port = chrome.runtime.connectNative(HOST_NAME);
  const received = [];
  let waiters = [];
  let disconnected = false;
  port.onMessage.addListener((message) => {
    post({ from: "host", message });
    received.push(message);
    const waiting = [];
    for (const w of waiters) {
      if (w.match(message)) w.resolve(message);
      else waiting.push(w);
    }
    waiters = waiting;
  });
  port.onDisconnect.addListener(() => {
    disconnected = true;
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
    post({ from: "extension", event: "host disconnected", error });
    for (const w of waiters) w.resolve(null);
    waiters = [];
  });
  // The first message from now on that `match` accepts (null when the host
  // went away first).
  const next = (match) =>
    disconnected ? Promise.resolve(null) : new Promise((resolve) => waiters.push({ match, resolve }));
  const send = (message) => {
    message._direction = 1;
    post({ from: "extension", sent: message });
    port.postMessage(message);
  };
  const code = (c) => (m) => m.code === c;

  const started = next((m) => m._direction === 2 && m.type === "InEventStart");
  send({ type: "InEventStart" });
  if (!(await started)) return;

  // Signs in at the portal; the conference manager the portal names joins
  // the endpoint to the conference.
  const joined = next(code(1200));
  send({ type: "RequestSetCameraResolution", width: config.width, height: config.height });
  send({ type: "InEventLogin", portalUri: config.portalUri, userName: config.userName,
         userPass: config.userPass });
  if (!(await joined)) return;
  post({ from: "extension", event: "joined" });

  // In the conference until the test has seen the others see it.
  for (;;) {
    const answer = await (await fetch(COLLECTOR + "/leave")).json();
    if (answer.leave || disconnected) break;
    await sleep(200);
  }
  const left = next(code(1203));
  send({ type: "InEventLeave" });
  if (!(await left)) return;
  post({ from: "extension", event: "left" });
  // The page goes away: the host's input closes and it stops.
  port.disconnect();
  post({ from: "extension", event: "disconnected" });
}

run().catch((error) => post({ from: "extension", event: "failed", error: String(error) }));

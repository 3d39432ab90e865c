'use strict';
// WebRTC answers of the stand-in, in mode "webrtc" only: a test that runs the stand-in inside a
// network namespace of its own sets it, with the addresses ICE may use in
// KRV_FAKE_GO2RTC_WEBRTC_ADDRS (comma-separated). Each "webrtc/offer" of a WebSocket starts one
// GStreamer sender (../webrtc_gst_sender.py: a VP8 test pattern from webrtcbin, UDP only, no
// UPnP, only those addresses); the viewer's candidates go to it, its answer and candidates come
// back as the socket's messages. Without addresses the offer keeps the stand-in's usual error.
// As with go2rtc, an answered session belongs to its peer connection, not to the socket: the
// player closes its socket once WebRTC video plays, and the video goes on. Such a session ends
// when the sender sees its viewer go (its connection closes or fails, or its RTCP ends), when the
// stand-in ends (the sender's stdin closes), or DETACHED_MS after the socket, whichever is first.
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const SENDER = path.join(__dirname, '..', 'webrtc_gst_sender.py');
const DETACHED_MS = 300000;

function webrtcAddrs() {
  return (process.env.KRV_FAKE_GO2RTC_WEBRTC_ADDRS || '').split(',').map((s) => s.trim()).filter(Boolean);
}

// Starts a sender for one offer; `send` gets each message for the socket. null: no addresses.
function startWebrtc(offer, send, log = () => {}) {
  const addrs = webrtcAddrs();
  if (!addrs.length || typeof offer !== 'string') return null;
  const child = spawn('/usr/bin/python3', [SENDER, ...addrs.flatMap((a) => ['--address', a])],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let answered = false, ended = false, stopped = false, errText = '', cap = null;
  const write = (obj) => { if (!ended) child.stdin.write(JSON.stringify(obj) + '\n'); };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (!m || typeof m.type !== 'string' || typeof m.value !== 'string') return;
    if (m.type === 'webrtc/answer') answered = true;
    log({ event: 'webrtc', type: m.type });
    send({ type: m.type, value: m.value });
  });
  child.stderr.on('data', (d) => { errText = (errText + d.toString()).slice(-400); });
  child.stdin.on('error', () => {});
  const fail = (why) => { if (!answered && !stopped) send({ type: 'error', value: `webrtc/offer: ${why}` }); };
  child.on('error', (e) => { ended = true; fail(e.message); });
  child.on('exit', (code) => {
    ended = true;
    clearTimeout(cap);
    log({ event: 'webrtc', type: 'end' });
    if (code !== 0 && code !== 1) fail((errText.trim().split('\n').pop() || `sender exited with ${code}`).slice(0, 200));
  });
  write({ type: 'webrtc/offer', value: offer });
  return {
    candidate(v) { if (typeof v === 'string') write({ type: 'webrtc/candidate', value: v }); },
    stop() {
      ended = stopped = true;
      clearTimeout(cap);
      try { child.kill('SIGKILL'); } catch { /* gone */ }
    },
    // The socket is gone: a session not yet answered ends with it, an answered one lives on.
    detach() {
      if (!answered) return this.stop();
      if (ended || cap) return undefined;
      cap = setTimeout(() => this.stop(), DETACHED_MS);
      return undefined;
    },
  };
}

module.exports = { startWebrtc };

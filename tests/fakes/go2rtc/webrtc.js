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
// The sender's candidates go out in go2rtc's form: each host address as UDP and as TCP passive
// (priorities 2130706431 and 1671430143), with " ufrag <the answer's ufrag>" appended, and no
// end-of-candidates message (the TCP one leads nowhere: the sender has no TCP).
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const SENDER = path.join(__dirname, '..', 'webrtc_gst_sender.py');
const DETACHED_MS = 300000;

function webrtcAddrs() {
  return (process.env.KRV_FAKE_GO2RTC_WEBRTC_ADDRS || '').split(',').map((s) => s.trim()).filter(Boolean);
}

// go2rtc's candidates for one of the sender's host candidates: UDP, then TCP passive on the same
// address and port, each with the ufrag appended. Others (and the sender's empty end) give none.
function go2rtcCandidates(line, ufrag) {
  const m = /^candidate:(\S+) \d+ udp \d+ (\S+) (\d+) typ host\b/i.exec(line || '');
  if (!m) return [];
  const tail = ufrag ? ` ufrag ${ufrag}` : '';
  return [`candidate:${m[1]} 1 udp 2130706431 ${m[2]} ${m[3]} typ host${tail}`,
    `candidate:${m[1]}1 1 tcp 1671430143 ${m[2]} ${m[3]} typ host tcptype passive${tail}`];
}

// Starts a sender for one offer; `send` gets each message for the socket. null: no addresses.
function startWebrtc(offer, send, log = () => {}) {
  const addrs = webrtcAddrs();
  if (!addrs.length || typeof offer !== 'string') return null;
  const child = spawn('/usr/bin/python3', [SENDER, ...addrs.flatMap((a) => ['--address', a])],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let answered = false, ended = false, stopped = false, errText = '', cap = null, ufrag = '';
  const early = []; // candidates the sender gave before its answer
  const write = (obj) => { if (!ended) child.stdin.write(JSON.stringify(obj) + '\n'); };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (!m || typeof m.type !== 'string' || typeof m.value !== 'string') return;
    log({ event: 'webrtc', type: m.type });
    if (m.type === 'webrtc/candidate') {
      if (!answered) early.push(m.value);
      else for (const c of go2rtcCandidates(m.value, ufrag)) send({ type: m.type, value: c });
      return;
    }
    send({ type: m.type, value: m.value });
    if (m.type !== 'webrtc/answer') return;
    answered = true;
    ufrag = (/^a=ice-ufrag:(\S+)/m.exec(m.value) || [])[1] || '';
    for (const v of early.splice(0)) for (const c of go2rtcCandidates(v, ufrag)) send({ type: 'webrtc/candidate', value: c });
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

module.exports = { startWebrtc, go2rtcCandidates };

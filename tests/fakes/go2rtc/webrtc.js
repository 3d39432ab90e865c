'use strict';
// WebRTC answers of the stand-in, given only inside a sealed network (nothing but loopback and
// the krvv* veth pairs tests make; elsewhere an offer keeps the stand-in's error, so no ICE agent
// ever sees a real network). Each checked "webrtc/offer" of a WebSocket starts one GStreamer
// sender (../webrtc_gst_sender.py: a VP8 test pattern from webrtcbin, UDP only, no UPnP) on the
// addresses of KRV_FAKE_GO2RTC_WEBRTC_ADDRS (comma-separated) or, as go2rtc does, on the
// interfaces other than loopback (on loopback in a namespace with "lo" alone); the viewer's
// candidates go to it, its answer and candidates come back as the socket's messages.
// As with go2rtc, an answered session belongs to its peer connection, not to the socket: the
// player closes its socket once WebRTC video plays, and the video goes on (a session whose peer
// connection never came up ends with its socket). Such a session ends
// when the sender sees its viewer go (its connection closes or fails, or its RTCP ends), when the
// stand-in ends (the sender's stdin closes), or DETACHED_MS after the socket, whichever is first.
// The sender's candidates go out in go2rtc's form: each host address as UDP and as TCP passive
// (priorities 2130706431 and 1671430143), with " ufrag <the answer's ufrag>" appended, and no
// end-of-candidates message (the TCP one leads nowhere: the sender has no TCP).
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const SENDER = path.join(__dirname, '..', 'webrtc_gst_sender.py');
const DETACHED_MS = 300000;

// Whether this process's network holds nothing but loopback and the veth pairs tests make
// (named krvv*): the only place an ICE agent may run.
function sealedNetwork() {
  try {
    const names = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2).map((l) => l.split(':')[0].trim()).filter(Boolean);
    return names.length > 0 && names.every((n) => n === 'lo' || n.startsWith('krvv'));
  } catch { return false; }
}

// Whether offers are answered: in a sealed network only.
function webrtcAllowed() {
  return sealedNetwork();
}

// The addresses ICE uses: KRV_FAKE_GO2RTC_WEBRTC_ADDRS, else, as go2rtc does, those of the
// interfaces other than loopback, else loopback (a namespace with "lo" alone).
function webrtcAddrs() {
  const given = (process.env.KRV_FAKE_GO2RTC_WEBRTC_ADDRS || '').split(',').map((s) => s.trim()).filter(Boolean);
  if (given.length) return given;
  const own = Object.values(os.networkInterfaces()).flat().filter((i) => i && i.family === 'IPv4' && !i.internal).map((i) => i.address);
  return own.length ? own : ['127.0.0.1'];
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

// Starts a sender for one offer; `send` gets each message for the socket, `onEnd` is called once
// when the session has ended. null: not in a sealed network.
function startWebrtc(offer, send, log = () => {}, onEnd = () => {}) {
  const addrs = webrtcAddrs();
  if (!webrtcAllowed() || !addrs.length || typeof offer !== 'string') return null;
  const child = spawn('/usr/bin/python3', [SENDER, ...addrs.flatMap((a) => ['--address', a])],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let answered = false, connected = false, ended = false, stopped = false, errText = '', cap = null, ufrag = '';
  const early = []; // candidates the sender gave before its answer
  const write = (obj) => { if (!ended) child.stdin.write(JSON.stringify(obj) + '\n'); };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (!m || typeof m.type !== 'string' || typeof m.value !== 'string') return;
    log({ event: 'webrtc', type: m.type });
    if (m.type === 'krv/connected') { connected = true; return; } // the sender's own, not go2rtc's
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
    onEnd();
    if (code !== 0 && code !== 1) fail((errText.trim().split('\n').pop() || `sender exited with ${code}`).slice(0, 200));
  });
  write({ type: 'webrtc/offer', value: offer });
  return {
    candidate(v) { if (typeof v === 'string') write({ type: 'webrtc/candidate', value: v }); },
    get ended() { return ended; },
    // Frames go out only while the session's source gives media.
    frames(on) { write({ type: 'krv/frames', value: on ? 'on' : 'off' }); },
    stop() {
      ended = stopped = true;
      clearTimeout(cap);
      try { child.kill('SIGKILL'); } catch { /* gone */ }
    },
    // The socket is gone: a session not yet connected ends with it, a connected one lives on.
    detach() {
      if (!answered || !connected) return this.stop();
      if (ended || cap) return undefined;
      cap = setTimeout(() => this.stop(), DETACHED_MS);
      return undefined;
    },
  };
}

module.exports = { startWebrtc, webrtcAllowed, go2rtcCandidates };

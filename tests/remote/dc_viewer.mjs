// A remote viewer for the data-session tests: headless Chromium opens a data session the way
// the cloud's viewer does. Hub envelopes travel as JSON lines: the host's on standard input,
// the viewer's on standard output, plus one {"t":"result"} line at the end.
//
//   node dc_viewer.mjs SID EVENT_ID [--loopback]
//
// It offers with the channel "kx-ev1", trickles its candidates, opens a second "kx-ev1" once
// the first is open (the host must close it), fetches the clip EVENT_ID from offset 0 and
// reports what arrived: the order of the host's signalling, chunk sizes, a hash of the bytes.
import readline from 'node:readline';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { loadPlaywright, CHROMIUM } from '../e2e/lib/browser.mjs';

const [sid, eventID, ...flags] = process.argv.slice(2);
const loopback = flags.includes('--loopback');
const noSecond = flags.includes('--no-second');  // the benchmark's plain sender has none
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const bail = (why) => { out({ t: 'result', error: String(why) }); process.exit(0); };
setTimeout(() => bail('viewer timed out'), 40000).unref();

const pw = loadPlaywright();
if (!pw) bail('skip: no Chromium');
const profile = await fsp.mkdtemp(path.join(os.tmpdir(), 'krv-dc-'));
const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// In a namespace with only "lo" Chromium gathers nothing without this.
if (loopback) args.push('--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns');
const ctx = await pw.chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args });
const page = await ctx.newPage();
page.on('console', (m) => process.stderr.write('[console] ' + m.text() + '\n'));
page.on('pageerror', (e) => process.stderr.write('[page] ' + e.message + '\n'));
await page.exposeFunction('toHub', (m) => out({ t: 'msg', sid, m }));
const done = new Promise((resolve) => page.exposeFunction('report', resolve));

await page.evaluate(({ eventID, noSecond }) => {
  const seen = [];        // the host's signalling, in arrival order
  const pc = new RTCPeerConnection({ iceServers: [] });
  const dc = pc.createDataChannel('kx-ev1');
  dc.binaryType = 'arraybuffer';
  let second = null, secondClosed = noSecond, header = null, end = null, t0 = 0;
  const chunks = [], parts = [];
  pc.onicecandidate = (e) => window.toHub({ type: 'webrtc/candidate', value: e.candidate ? e.candidate.candidate : '' });
  window.fromHost = async (m) => {
    seen.push({ type: m.type, value: m.type === 'webrtc/answer' ? '' : m.value });
    if (m.type === 'webrtc/answer') await pc.setRemoteDescription({ type: 'answer', sdp: m.value });
    else if (m.type === 'webrtc/candidate' && m.value) await pc.addIceCandidate({ candidate: m.value, sdpMLineIndex: 0 }).catch(() => {});
  };
  const finish = async (extra) => {
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) { all.set(p, o); o += p.length; }
    // FNV-1a (32 bits): the page has no crypto.subtle on about:blank.
    let h = 0x811c9dc5;
    for (let i = 0; i < all.length; i++) h = Math.imul(h ^ all[i], 0x01000193) >>> 0;
    const sha = h.toString(16).padStart(8, '0');
    // The host closes the second channel on its own time: wait for it, bounded.
    for (let i = 0; i < 100 && !secondClosed; i++) await new Promise((r) => setTimeout(r, 50));
    window.report({ seen, chunks, header, end, secondClosed, sha, bytes: all.length, ...extra });
  };
  dc.onopen = () => {
    if (!noSecond) {
      second = pc.createDataChannel('kx-ev1');
      second.onclose = () => { secondClosed = true; };
    }
    t0 = performance.now();
    dc.send(JSON.stringify({ id: 1, op: 'clip', event: eventID, offset: 0 }));
  };
  dc.onmessage = (e) => {
    if (typeof e.data === 'string') {
      const j = JSON.parse(e.data);
      if (j.ok === true && j.size !== undefined) header = j;
      else if (j.done !== undefined || j.ok === false) { end = j; finish({ ms: performance.now() - t0 }); }
      return;
    }
    const b = new Uint8Array(e.data);
    chunks.push(b.length);
    parts.push(b.slice(4));
  };
  pc.createOffer().then((o) => pc.setLocalDescription(o)).then(() => window.toHub({ type: 'webrtc/offer', value: pc.localDescription.sdp }));
}, { eventID, noSecond });

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let e;
  try { e = JSON.parse(line); } catch { return; }
  if (e.t === 'msg' && e.m) page.evaluate((m) => window.fromHost(m), e.m).catch(() => {});
  if (e.t === 'close') bail('host closed the session: ' + e.reason);
});

const r = await done;
out({ t: 'result', ...r });
await ctx.close().catch(() => {});
await fsp.rm(profile, { recursive: true, force: true }).catch(() => {});
process.exit(0);

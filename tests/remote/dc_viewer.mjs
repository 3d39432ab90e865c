// A remote viewer for the data-session tests: headless Chromium opens a data session the way
// the cloud's viewer does. Hub envelopes travel as JSON lines: the host's on standard input,
// the viewer's on standard output, plus one {"t":"result"} line at the end.
//
//   node dc_viewer.mjs SID EVENT_ID [--loopback] [--no-second | --two-at-once] [--bound-ms=N] [--await-close]
//
// It offers with the channel "kx-ev1", trickles its candidates, fetches the clip EVENT_ID from
// offset 0, opens a second "kx-ev1" once the first serves (the host must close it), and reports
// what arrived: the order of the host's signalling, chunk sizes, a hash of the bytes. With
// --two-at-once both channels go with the offer and ask for the clip; one must serve and the
// other be closed. A channel closed before the end is reported at once. With --await-close the
// viewer stays after its report until a "close" of the session reaches it (the host's, or one
// the test passes on for the hub), then reports {"t":"ended"}: how many milliseconds after that
// close the serving channel fired its close event and the connection's DTLS transport and the
// peer connection left "connected".
import readline from 'node:readline';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { loadPlaywright, CHROMIUM } from '../e2e/lib/browser.mjs';

const [sid, eventID, ...flags] = process.argv.slice(2);
const loopback = flags.includes('--loopback');
const noSecond = flags.includes('--no-second');  // the benchmark's plain sender has none
const twoAtOnce = flags.includes('--two-at-once');  // both channels opened with the offer
const awaitClose = flags.includes('--await-close');
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const bail = (why) => { out({ t: 'result', error: String(why) }); process.exit(0); };
// On the time bound the page says how far it got, so that a stall shows where it sits.
let page = null;
// The benchmark's 64 MiB take longer than the tests' small clips: --bound-ms=N sets the bound.
const boundArg = flags.find((f) => f.startsWith('--bound-ms='));
const bound = boundArg ? Number(boundArg.slice('--bound-ms='.length)) : 40000;
setTimeout(async () => {
  let where = null;
  if (page) where = await Promise.race([page.evaluate(() => window.progress && window.progress()).catch(() => null),
    new Promise((r) => setTimeout(r, 2000))]);
  bail('viewer timed out' + (where ? ': ' + JSON.stringify(where) : ''));
}, bound).unref();

const pw = loadPlaywright();
if (!pw) bail('skip: no Chromium');
const profile = await fsp.mkdtemp(path.join(os.tmpdir(), 'krv-dc-'));
const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// In a namespace with only "lo" Chromium gathers nothing without this.
if (loopback) args.push('--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns');
const ctx = await pw.chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args });
page = await ctx.newPage();
page.on('console', (m) => process.stderr.write('[console] ' + m.text() + '\n'));
page.on('pageerror', (e) => process.stderr.write('[page] ' + e.message + '\n'));
await page.exposeFunction('toHub', (m) => out({ t: 'msg', sid, m }));
const done = new Promise((resolve) => page.exposeFunction('report', resolve));

await page.evaluate(({ eventID, noSecond, twoAtOnce }) => {
  const seen = [];        // the host's signalling, in arrival order
  const pc = new RTCPeerConnection({ iceServers: [] });
  // SCTP orders messages within a stream only: two channels opened together reach the host in
  // either order, and the host serves whichever it sees first. The usual second channel is
  // therefore opened only once the first serves (its reply came), so that which one the host
  // must close is known.
  const chans = [pc.createDataChannel('kx-ev1')];
  if (twoAtOnce) chans.push(pc.createDataChannel('kx-ev1'));
  let served = -1, otherClosed = noSecond, header = null, end = null, t0 = 0, closedEarly = false;
  // When (performance.now()) the serving channel closed, the connection's DTLS transport left
  // "connected", and the peer connection did: the last only with its ICE, as a DTLS transport
  // that the other side closed still counts as connected.
  const gone = { channel: null, dtls: null, dtlsTo: null, state: null, stateTo: null };
  pc.onconnectionstatechange = () => {
    if (gone.state === null && ['disconnected', 'failed', 'closed'].includes(pc.connectionState)) {
      gone.state = performance.now();
      gone.stateTo = pc.connectionState;
    }
  };
  const watchDTLS = () => {
    const t = pc.sctp && pc.sctp.transport;
    if (!t || t.onstatechange) return;
    t.onstatechange = () => {
      if (gone.dtls === null && ['closed', 'failed'].includes(t.state)) {
        gone.dtls = performance.now();
        gone.dtlsTo = t.state;
      }
    };
  };
  // From the session's close on, at most boundMs: the times relative to it.
  window.awaitEnd = (boundMs) => new Promise((resolve) => {
    const mark = performance.now();
    const rel = (t) => (t === null ? null : Math.round(t - mark));
    const report = () => resolve({ channelMs: rel(gone.channel), dtlsMs: rel(gone.dtls), dtls: gone.dtlsTo,
      stateMs: rel(gone.state), state: gone.stateTo, where: window.progress() });
    const timer = setTimeout(report, boundMs);
    const poll = setInterval(() => {
      if (gone.channel !== null && gone.dtls !== null) {
        clearTimeout(timer);
        clearInterval(poll);
        report();
      }
    }, 20);
  });
  const chunks = [], parts = [];
  window.progress = () => ({ ice: pc.iceConnectionState, conn: pc.connectionState, sctp: pc.sctp && pc.sctp.state,
    channels: chans.map((c) => c.readyState), served, buffered: chans[0].bufferedAmount, header: header !== null,
    chunks: chunks.length, bytes: parts.reduce((n, p) => n + p.length, 0), seen: seen.map((m) => m.type) });
  pc.onicecandidate = (e) => window.toHub({ type: 'webrtc/candidate', value: e.candidate ? e.candidate.candidate : '' });
  window.fromHost = async (m) => {
    seen.push({ type: m.type, value: m.type === 'webrtc/answer' ? '' : m.value });
    if (m.type === 'webrtc/answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: m.value });
      watchDTLS();
    }
    else if (m.type === 'webrtc/candidate' && m.value) await pc.addIceCandidate({ candidate: m.value, sdpMLineIndex: 0 }).catch(() => {});
  };
  let finished = false;
  const finish = async (extra) => {
    if (finished) return;
    finished = true;
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) { all.set(p, o); o += p.length; }
    // FNV-1a (32 bits): the page has no crypto.subtle on about:blank.
    let h = 0x811c9dc5;
    for (let i = 0; i < all.length; i++) h = Math.imul(h ^ all[i], 0x01000193) >>> 0;
    const sha = h.toString(16).padStart(8, '0');
    // The host closes the other channel on its own time: wait for it, bounded.
    for (let i = 0; i < 100 && !otherClosed && !extra.error; i++) await new Promise((r) => setTimeout(r, 50));
    window.report({ seen, chunks, header, end, secondClosed: otherClosed, served, sha, bytes: all.length, ...extra });
  };
  const openOther = () => {
    const c = pc.createDataChannel('kx-ev1');
    chans.push(c);
    c.onclose = () => { otherClosed = true; };
  };
  chans.forEach((dc, i) => {
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => {
      if (i === 0) t0 = performance.now();
      dc.send(JSON.stringify({ id: 1, op: 'clip', event: eventID, offset: 0 }));
    };
    dc.onclose = () => {
      if (i === served && gone.channel === null) gone.channel = performance.now();
      if (served >= 0 && i !== served) otherClosed = true;
      else if (served === i || chans.slice(0, twoAtOnce ? 2 : 1).every((c) => c.readyState !== 'open')) {
        // The channel that serves (or every one asked) went away before the end: no waiting.
        if (end === null) finish({ error: 'channel closed by the host before the end', where: window.progress() });
      }
    };
    dc.onmessage = (e) => {
      if (served < 0) {
        served = i;
        if (twoAtOnce && chans[1 - i].readyState === 'closed') otherClosed = true;
        if (!twoAtOnce && !noSecond) openOther();
      }
      if (i !== served) return;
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
  });
  pc.createOffer().then((o) => pc.setLocalDescription(o)).then(() => window.toHub({ type: 'webrtc/offer', value: pc.localDescription.sdp }));
}, { eventID, noSecond, twoAtOnce });

let reported = false;
let closeSeen = null;
const closed = new Promise((resolve) => { closeSeen = resolve; });
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let e;
  try { e = JSON.parse(line); } catch { return; }
  if (e.t === 'msg' && e.m) page.evaluate((m) => window.fromHost(m), e.m).catch(() => {});
  if (e.t === 'close') {
    if (awaitClose && reported) closeSeen(page.evaluate((ms) => window.awaitEnd(ms), 10000));
    else bail('host closed the session: ' + e.reason);
  }
});

const r = await done;
out({ t: 'result', ...r });
reported = true;
if (awaitClose) out({ t: 'ended', ...(await closed) });
await ctx.close().catch(() => {});
await fsp.rm(profile, { recursive: true, force: true }).catch(() => {});
process.exit(0);

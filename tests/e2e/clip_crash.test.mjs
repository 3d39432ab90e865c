// A clip cut off by a crash is repaired at the next start: the built host records a clip from
// go2rtc (the stand-in, and the real go2rtc when one is named; a GStreamer RTSP camera on
// 127.0.0.13, motion from the fake ONVIF device's pull point), is killed with SIGKILL once its ".part" file holds three complete moof+mdat pairs,
// and the next start leaves "<id>.mp4" of exactly the complete pairs (counted by this test's own
// box walker after the kill), which ffmpeg decodes without an error; the event's clip is
// "partial" "CRASH" with the repaired size, and the log names the number of fragments kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startGstCam, camRoot, startCamHost, waitFor, startOnvif } from './cameras_common.mjs';
import { GO2RTC_KINDS } from './lib/go2rtc.mjs';

const BINARY_DIR = process.env.KRV_BINARY_DIR;
const USER = 'admin';
const PASS = 'clip-Secret7';
const IP = '127.0.0.13';
const CAM = `cam-${IP.replaceAll('.', '-')}`;

let h, root, cam, onvif;

// Top-level boxes of a file from its start: the init (ftyp, moov) and then moof+mdat pairs. Gives
// the number of complete pairs and the byte length of the init plus those pairs; stops at the
// first box that is cut off or out of order.
function walkPairs(buf) {
  let off = 0, pairs = 0, end = 0, initDone = false, moofAt = -1, firstPair = -1;
  while (off + 8 <= buf.length) {
    let size = buf.readUInt32BE(off);
    const type = buf.toString('latin1', off + 4, off + 8);
    let hdr = 8;
    if (size === 1) {
      if (off + 16 > buf.length) break;
      size = Number(buf.readBigUInt64BE(off + 8));
      hdr = 16;
    }
    if (size < hdr || off + size > buf.length) break;
    if (!initDone) {
      if (type === 'moov') {
        initDone = true;
        end = off + size;
      } else if (type !== 'ftyp') break;
    } else if (type === 'moof') {
      if (moofAt >= 0) break;
      moofAt = off;
      if (firstPair < 0) firstPair = off;
    } else if (type === 'mdat') {
      if (moofAt < 0) break;
      pairs++;
      end = off + size;
      moofAt = -1;
    } else break;
    off += size;
  }
  return { pairs, end, firstPair };
}

const camState = async (host) => (await host.call('GET', '/api/detection')).json?.cameras?.find((c) => c.name === CAM);
const eventsOf = async (host) => (await host.call('GET', `/api/detection/events?camera=${CAM}`)).json?.events ?? [];

before(async () => {
  cam = await startGstCam({ ip: IP, auth: 'digest', user: USER, password: PASS, main: '/11', sub: '' });
  onvif = await startOnvif(IP, ['--hold-ms', '1000', '--stream', `rtsp://${IP}:${cam.port}/11`], { user: USER, pass: PASS });
});

const stopHost = async () => {
  if (h && h.child.exitCode === null && h.child.signalCode === null) await h.stop();
  if (root) fs.rmSync(root.root, { recursive: true, force: true });
  h = root = null;
};

after(async () => {
  await stopHost();
  await onvif?.kill9();
  await cam?.stop();
});

for (const kind of GO2RTC_KINDS) test(`${kind.name}: kill -9 mid-clip, then the next start repairs the clip to its complete fragments`, { timeout: 240_000 }, async (t) => {
  root = camRoot('krv-clip-crash-', kind);
  h = await startCamHost(root);
  let r = await h.api.add({ ip: IP, port: cam.port, user: USER, pass: PASS });
  assert.equal(r.status, 201, r.body);
  r = await h.call('PUT', `/api/detection/cameras/${CAM}`, { mode: 'motion', source: 'auto', clip: true });
  assert.equal(r.status, 200, r.body);
  const recReady = await waitFor(async () => (await camState(h))?.clip_state?.status === 'ready', 60000, 200);
  assert.ok(recReady, `recorder ready: ${JSON.stringify(await camState(h))}\n${h.log().slice(-3000)}`);
  const src = await waitFor(async () => (await camState(h))?.state?.active_source === 'camera', 30000, 200);
  assert.ok(src, `camera events: ${JSON.stringify(await camState(h))}`);

  onvif.stdin.write('motion on\n');
  const ev = await waitFor(async () => (await eventsOf(h))[0], 15000, 100);
  assert.ok(ev, 'the motion opened an event');
  assert.equal(ev.clip?.state, 'recording', JSON.stringify(ev));
  const part = path.join(root.dataDir, 'events', 'clips', `${ev.id}.mp4.part`);
  const enough = await waitFor(() => {
    try { return walkPairs(fs.readFileSync(part)).pairs >= 3; } catch { return false; }
  }, 60000, 20);
  assert.ok(enough, `three complete pairs in ${part}\n${h.log().slice(-3000)}`);
  h.child.kill('SIGKILL');
  const gone = await h.exited;
  assert.equal(gone.signal, 'SIGKILL');

  // The writer hands whole fragments to the file; a power loss can still leave a torn one, as
  // the start of a fragment written past the last complete pair.
  const killed = fs.readFileSync(part);
  const torn = walkPairs(killed);
  fs.appendFileSync(part, killed.subarray(torn.firstPair, torn.firstPair + 60));
  const cut = fs.readFileSync(part);
  const { pairs, end } = walkPairs(cut);
  assert.equal(pairs, torn.pairs);
  assert.ok(pairs >= 3, String(pairs));
  t.diagnostic(`complete pairs after the kill: ${pairs}, ${end} of ${cut.length} bytes`);
  const logBefore = h.log().length;

  onvif.stdin.write('motion off\n');
  h = await startCamHost(root);
  const line = `клип: незавершённый клип восстановлен после сбоя, фрагментов: ${pairs}`;
  const logged = await waitFor(() => h.log().slice(logBefore).includes(line), 20000, 100);
  assert.ok(logged, `"${line}" in the log:\n${h.log().slice(logBefore).slice(-3000)}`);

  const clip = path.join(root.dataDir, 'events', 'clips', `${ev.id}.mp4`);
  assert.ok(!fs.existsSync(part), 'the .part file is gone');
  const fixed = fs.readFileSync(clip);
  assert.equal(fixed.length, end, 'exactly the init and the complete pairs');
  assert.ok(fixed.equals(cut.subarray(0, end)), 'the kept bytes are unchanged');
  const ff = spawnSync('ffmpeg', ['-v', 'error', '-xerror', '-i', clip, '-f', 'null', '-'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(ff.status, 0, ff.stderr);
  assert.equal(ff.stderr, '');

  const stored = await waitFor(async () => (await eventsOf(h)).find((e) => e.id === ev.id && e.clip?.state === 'partial'), 10000, 100);
  assert.ok(stored, JSON.stringify(await eventsOf(h)));
  assert.equal(stored.clip.reason, 'CRASH');
  assert.equal(stored.clip.bytes, fixed.length);
  await stopHost();
});

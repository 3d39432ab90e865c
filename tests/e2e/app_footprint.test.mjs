// The core process loads no GUI and no WebRTC library: the executable itself needs none of
// WebKitGTK, its JavaScript engine, GTK or GStreamer (so neither does any mode: the web and
// desktop runs, the service, the subcommands), and a web-mode host that serves, together with
// every process it started, has none of them mapped. The window process and the WebRTC module
// beside the executable are the ones that need them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startHost, HOST_BIN } from './lib/host.mjs';

const GUI_OR_WEBRTC = /\/lib(webkit2gtk|javascriptcoregtk|gtk|gdk-3|gst)[^/]*\.so/;

function needed(file) {
  const r = spawnSync('ldd', [file], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, `ldd ${file}: ${r.stderr}`);
  return r.stdout;
}

function mapped(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').map((l) => l.split(/\s+/)[5] ?? '').filter((f) => f.includes('.so'));
  } catch {
    return [];  // gone meanwhile
  }
}

// The process and everything below it (by the parent links in /proc).
function tree(pid) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parent) if (pp === out[i]) out.push(p);
  return out;
}

test('the executable needs no GUI or WebRTC library; its companions do', () => {
  const libs = needed(HOST_BIN).split('\n').filter((l) => GUI_OR_WEBRTC.test(l));
  assert.deepEqual(libs, [], `korvane-host links:\n${libs.join('\n')}`);
  const dir = path.dirname(HOST_BIN);
  assert.match(needed(path.join(dir, 'korvane-window')), /libwebkit2gtk-4\.1/);
  assert.match(needed(path.join(dir, 'korvane-webrtc.so')), /libgstwebrtc-1\.0/);
});

test('a serving web-mode host and its children map no GUI or WebRTC library', { timeout: 120_000 }, async () => {
  const h = await startHost({ args: ['--web', '--no-browser'] });
  try {
    const r = await h.get('/');
    assert.equal(r.status, 200, r.body);
    const found = [];
    for (const pid of tree(h.child.pid)) for (const f of mapped(pid)) if (GUI_OR_WEBRTC.test(f)) found.push(`${pid}: ${f}`);
    assert.deepEqual([...new Set(found)], []);
  } finally {
    const end = await h.stop();
    assert.deepEqual(end, { code: 0, signal: null });
    fs.rmSync(h.root, { recursive: true, force: true });
  }
});

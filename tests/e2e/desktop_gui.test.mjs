// The desktop front on a real X server: the window child (WebKitGTK), the tray (own
// StatusNotifierItem with a dbusmenu menu) and the page-to-window functions.
//
// One Xvfb with openbox for the whole suite; each test starts its own session bus with the
// stand-ins of tests/fakes/desktop (watcher with or without host, notifications, file manager)
// and an xdg-open recorder. Screenshots land in the build tree (desktop-gui-*.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { HOST_BIN, startHost, runToEnd, tempDir, freePort, sleep, isolatedEnv } from './lib/host.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const SRC = process.env.KRV_SOURCE_DIR;
const FAKES = path.join(SRC, 'tests/fakes/desktop');
const SUPP = path.join(SRC, 'tests/desktop');
const SHOTS = process.env.KRV_BINARY_DIR || '/tmp';
const PY = '/usr/bin/python3';
const procs = [];
let display;

function have(bin) {
  try { execFileSync('sh', ['-c', `command -v ${bin}`]); return true; } catch { return false; }
}
const missing = ['Xvfb', 'openbox', 'xdotool', 'dbus-daemon', 'import'].filter((b) => !have(b));

function bg(cmd, args, opts = {}) {
  const p = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
  p.stderrText = '';
  p.stderr?.on('data', (d) => (p.stderrText += d));
  procs.push(p);
  return p;
}

async function until(pred, ms = 20000, what = 'condition') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await pred();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function xdo(...args) {
  try {
    return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();
  } catch { return ''; }
}
const korvaneWindows = (visible = true) => xdo('search', ...(visible ? ['--onlyvisible'] : []), '--name', '^Korvane$').split('\n').filter(Boolean);
function geometry(w) {
  const m = xdo('getwindowgeometry', w).match(/Geometry: (\d+)x(\d+)/);
  return m ? [Number(m[1]), Number(m[2])] : null;
}
function shot(name) {
  try { execFileSync('import', ['-window', 'root', path.join(SHOTS, `desktop-gui-${name}.png`)], { env: { ...process.env, DISPLAY: display } }); } catch {}
}

before(async () => {
  if (missing.length) return;
  for (let n = 90; n < 140; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    display = `:${n}`;
    break;
  }
  bg('Xvfb', [display, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp']);
  await until(() => fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), 10000, 'Xvfb');
  bg('openbox', [], { env: { ...process.env, DISPLAY: display } });
  await sleep(500);
});

after(() => {
  for (const p of procs.reverse()) { try { p.kill('SIGKILL'); } catch {} }
});

// A session bus with the stand-ins; `flags` for bus_fakes.py.
async function session(root, flags = ['--host']) {
  const addrFile = path.join(root, 'bus.addr');
  const fd = fs.openSync(addrFile, 'w');
  bg('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=3'], { stdio: ['ignore', 'ignore', 'ignore', fd] });
  const address = await until(() => { const t = fs.readFileSync(addrFile, 'utf8').trim(); return t || null; }, 10000, 'bus');
  fs.closeSync(fd);
  const log = path.join(root, 'bus.log');
  bg(PY, [path.join(FAKES, 'bus_fakes.py'), log, ...flags], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
  await until(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('ready'), 10000, 'bus fakes');
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const opened = path.join(root, 'xdg-open.log');
  // Records its arguments, and the mode and contents of a page it was given.
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf 'ARG %s\\n' "$@" >> '${opened}'\ncase "$1" in file://*) f=\${1#file://}; stat -c 'MODE %a' "$f" >> '${opened}'; cat "$f" >> '${opened}';; esac\n`, { mode: 0o755 });
  const env = {
    ...isolatedEnv(root),
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: address,
    NO_AT_BRIDGE: '1',
    XDG_CACHE_HOME: path.join(root, 'cache'),
    PATH: `${bin}:${process.env.PATH}`,
    LANG: 'en_US.UTF-8',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=1:abort_on_error=1',
    LSAN_OPTIONS: `suppressions=${path.join(SUPP, 'lsan.supp')}:print_suppressions=0`,
    UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${path.join(SUPP, 'ubsan.supp')}`,
  };
  return {
    env, address,
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '').split('\n').filter(Boolean).map((l) => JSON.parse(l)),
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : ''),
    tray(...args) {
      const item = this.calls().find((c) => c.call === 'RegisterStatusNotifierItem');
      if (!item) return null;
      const out = execFileSync(PY, [path.join(FAKES, 'tray_client.py'), item.service, ...args], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, encoding: 'utf8' });
      return JSON.parse(out);
    },
  };
}

const skip = missing.length ? `needs ${missing.join(', ')}` : false;

test('the window child without a display exits 2 with its text; bad input exits 1', { skip }, async () => {
  const root = tempDir();
  const s = await session(root);
  const env = { ...s.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = (input) => new Promise((resolve) => {
    const p = spawn(HOST_BIN, ['--window-only', '--data-dir', path.join(root, 'data')], { env, stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    p.on('exit', (code) => resolve({ code, err }));
    p.stdin.on('error', () => {});
    p.stdin.end(input);
  });
  for (const [input, code] of [
    ['http://127.0.0.1:1/session?t=a\n', 2],
    ['http://[::1]:1/session?t=a\n', 2],
    ['http://127.5.5.5:1/session?t=a\n', 2],
    [`http://127.0.0.1:1/session?t=${'a'.repeat(5000)}\n`, 2],
    ['http://localhost:1/session?t=a\n', 1],
    ['https://127.0.0.1:1/session?t=a\n', 1],
    ['http://127.0.0.1/session?t=a\n', 1],
    ['http://u@127.0.0.1:1/session?t=a\n', 1],
    ['http://127.0.0.1:1/sessions?t=a\n', 1],
    ['', 1],
  ]) {
    const r = await run(input);
    assert.equal(r.code, code, `${input.slice(0, 60)}: ${r.err}`);
    if (code === 1) assert.match(r.err, /--window-only: адрес сессии не получен на stdin/);
    else assert.match(r.err, /--window-only: не удалось создать окно \(нет дисплея\)/);
  }
});

test('no display: the app falls back to a redirect page, none with --no-browser', { skip }, async () => {
  for (const noBrowser of [false, true]) {
    const root = tempDir();
    const s = await session(root);
    const env = { ...s.env, DISPLAY: '' };
    const h = await startHost({ root, env, args: noBrowser ? ['--no-browser'] : [] });
    try {
      if (!noBrowser) {
        const text = await until(() => (s.opened().includes('location.replace') ? s.opened() : null), 20000, 'redirect page');
        assert.match(text, /^ARG file:\/\/.*\/open-[0-9a-f]{16}\.html$/m);
        assert.match(text, /^MODE 600$/m);
        assert.ok(!/^ARG .*session\?t=/m.test(text), 'no ticket on the command line');
      } else {
        await sleep(3000);
        assert.equal(s.opened(), '');
      }
      assert.equal(s.calls().filter((c) => c.call === 'Notify').length, 0, 'no hint');
      assert.equal(h.child.exitCode, null, 'the host keeps running');
    } finally {
      assert.equal((await h.stop()).code, 0, h.stderr);
    }
  }
});

test('the app with a tray: window, menu, hint once, raise, quit', { skip, timeout: 180000 }, async () => {
  const root = tempDir();
  const s = await session(root);
  const h = await startHost({ root, env: s.env });
  try {
    const [w] = await until(() => { const ws = korvaneWindows(); return ws.length ? ws : null; }, 30000, 'window');
    assert.deepEqual(geometry(w), [1100, 750]);
    xdo('windowsize', w, '300', '300');
    await sleep(500);
    assert.deepEqual(geometry(w), [520, 560], 'the minimum size');
    await until(() => s.tray('menu'), 20000, 'tray');
    const props = s.tray('props');
    assert.equal(props.ToolTip, 'Korvane — cameras');
    assert.equal(props.ItemIsMenu, false);
    assert.deepEqual(props.IconSizes.map((x) => x[0]), [16, 24, 32, 48, 64, 256]);
    const labels = s.tray('menu').map((i) => i.label ?? i.type ?? '(hidden)');
    assert.deepEqual(labels, ['Open Korvane', 'Cameras: 0 · Remote viewing: not connected', 'separator', '(hidden)', 'Quit']);
    shot('window');

    // Minimised, a second launch restores and activates it.
    xdo('windowminimize', w);
    await until(() => korvaneWindows().length === 0, 5000, 'minimised');
    const second = await runToEnd(h.args, { env: h.env });
    assert.equal(second.code, 0, second.stderr);
    await until(() => korvaneWindows().includes(w), 10000, 'restored');
    await until(() => xdo('getactivewindow') === w, 5000, 'active');

    // Two closes with the tray up: one balloon, then the flag in ui-state.json.
    for (let i = 0; i < 2; i++) {
      const [cur] = await until(() => { const ws = korvaneWindows(); return ws.length ? ws : null; }, 30000, 'window');
      xdo('windowactivate', '--sync', cur);
      xdo('key', '--clearmodifiers', 'alt+F4');
      await until(() => korvaneWindows(false).length === 0, 10000, 'closed');
      if (i === 0) {
        await until(() => s.calls().some((c) => c.call === 'Notify'), 10000, 'hint');
        s.tray('activate');
      }
    }
    await sleep(1000);
    const notes = s.calls().filter((c) => c.call === 'Notify');
    assert.equal(notes.length, 1);
    assert.equal(notes[0].body, 'Korvane keeps running in the tray.');
    assert.equal(JSON.parse(fs.readFileSync(path.join(h.dataDir, 'ui-state.json'), 'utf8')).tray_hint_shown, true);
    assert.equal(h.child.exitCode, null);
    assert.equal(s.tray('click', 'Quit'), true);
    const r = await Promise.race([h.exited, sleep(20000).then(() => null)]);
    assert.ok(r, 'quit ends the app');
    assert.equal(r.code, 0, h.stderr);
  } finally {
    if (h.child.exitCode === null) await h.stop();
  }
});

test('the Russian menu, and a close without a tray host or watcher ends the app', { skip, timeout: 180000 }, async () => {
  for (const [flags, lang] of [[['--no-host'], 'ru_RU.UTF-8'], [['--no-watcher'], 'ru_UA.UTF-8']]) {
    const root = tempDir();
    const s = await session(root, flags);
    const h = await startHost({ root, env: { ...s.env, LANG: lang } });
    const [w] = await until(() => { const ws = korvaneWindows(); return ws.length ? ws : null; }, 30000, 'window');
    if (flags[0] === '--no-host') {
      await until(() => s.calls().some((c) => c.call === 'RegisterStatusNotifierItem') || null, 1, 'x').catch(() => {});
      assert.equal(s.calls().filter((c) => c.call === 'RegisterStatusNotifierItem').length, 0, 'no host: not registered');
    }
    xdo('windowactivate', '--sync', w);
    xdo('key', '--clearmodifiers', 'alt+F4');
    const r = await Promise.race([h.exited, sleep(20000).then(() => null)]);
    assert.ok(r, `${flags}: a close ends the app`);
    assert.equal(r.code, 0, h.stderr);
    assert.equal(s.calls().filter((c) => c.call === 'Notify').length, 0);
  }
  // With a host, the Russian table.
  const root = tempDir();
  const s = await session(root);
  const h = await startHost({ root, env: { ...s.env, LANG: 'ru_RU.UTF-8' }, args: ['--background'] });
  try {
    const menu = await until(() => s.tray('menu'), 20000, 'tray');
    assert.deepEqual(menu.filter((i) => i.label).map((i) => i.label),
      ['Открыть Korvane', 'Камеры: 0 · Удалённый просмотр: не подключён', 'Выйти']);
    assert.equal(korvaneWindows().length, 0, '--background opens nothing');
    s.tray('activate');
    await until(() => korvaneWindows().length === 1, 30000, 'window from Activate');
  } finally {
    assert.equal((await h.stop()).code, 0, h.stderr);
  }
});

// A small core stand-in on 127.0.0.1: /session serves a page that calls the window functions and
// posts what it got to /report; 127.0.0.2 records every request it sees.
async function fakeCore(pageScript) {
  const reports = [];
  const stray = [];
  const port = await freePort();
  const page = `<!doctype html><title>t</title><body><iframe src="http://127.0.0.2:${port}/frame"></iframe>
<a id=off href="http://127.0.0.2:${port}/link">x</a><script type=module>${pageScript}</script>`;
  const srv = http.createServer((req, res) => {
    if (req.url.startsWith('/report')) {
      let b = '';
      req.on('data', (d) => (b += d));
      req.on('end', () => { reports.push(JSON.parse(b)); res.end('ok'); });
      return;
    }
    if (req.url.startsWith('/api.js')) {
      res.setHeader('Content-Type', 'text/javascript');
      res.end(fs.readFileSync(path.join(SRC, 'ui/api.js')));
      return;
    }
    if (req.url.startsWith('/i18n/') || req.url.endsWith('.js')) {
      const f = path.join(SRC, 'ui', req.url.split('?')[0]);
      if (fs.existsSync(f)) { res.setHeader('Content-Type', 'text/javascript'); res.end(fs.readFileSync(f)); return; }
    }
    res.setHeader('Content-Type', 'text/html');
    res.end(page);
  });
  const other = http.createServer((req, res) => { stray.push(req.url); res.end('no'); });
  await new Promise((r) => srv.listen(port, '127.0.0.1', r));
  await new Promise((r) => other.listen(port, '127.0.0.2', r));
  return { port, reports, stray, close() { srv.close(); other.close(); } };
}

function runChild(s, root, url, siteBase = '') {
  const p = spawn(HOST_BIN, ['--window-only', '--data-dir', path.join(root, 'data')], { env: s.env, stdio: ['pipe', 'ignore', 'pipe'] });
  p.err = '';
  p.stderr.on('data', (d) => (p.err += d));
  p.done = new Promise((r) => p.on('exit', (code) => r(code)));
  p.stdin.end(`${url}\n${siteBase ? `${siteBase}\n` : ''}`);
  procs.push(p);
  return p;
}

test('page calls: bridges, links, reveal, and nothing off the session origin', { skip, timeout: 240000 }, async () => {
  const root = tempDir();
  const s = await session(root);
  const clips = path.join(root, 'clips');
  fs.mkdirSync(clips);
  const id = '0f8fad5b-d9cb-469f-a165-70867728950e';
  fs.writeFileSync(path.join(clips, `${id}.mp4`), 'x');
  fs.mkdirSync(path.join(root, 'sp ace#x'));
  fs.writeFileSync(path.join(root, 'sp ace#x', `${id}.mp4`), 'x');
  fs.symlinkSync(path.join(clips, `${id}.mp4`), path.join(clips, '1f8fad5b-d9cb-469f-a165-70867728950e.mp4'));
  fs.mkdirSync(path.join(clips, '2f8fad5b-d9cb-469f-a165-70867728950e.mp4'));
  execFileSync('mkfifo', [path.join(clips, '3f8fad5b-d9cb-469f-a165-70867728950e.mp4')]);
  const site = 'http://127.0.0.1:9';
  const cases = {
    ok: path.join(clips, `${id}.mp4`),
    spaceHash: path.join(root, 'sp ace#x', `${id}.mp4`),
    upper: path.join(clips, `${id.toUpperCase()}.mp4`),
    slash: `${clips}//${id}.mp4`,
    symlink: path.join(clips, '1f8fad5b-d9cb-469f-a165-70867728950e.mp4'),
    folder: path.join(clips, '2f8fad5b-d9cb-469f-a165-70867728950e.mp4'),
    fifo: path.join(clips, '3f8fad5b-d9cb-469f-a165-70867728950e.mp4'),
    missing: path.join(clips, '4f8fad5b-d9cb-469f-a165-70867728950e.mp4'),
  };
  const core = await fakeCore(`
    import { createApi } from '/api.js';
    const out = {};
    const safe = async (k, f) => { try { out[k] = await f(); } catch (e) { out[k] = 'ERR ' + e.message; } };
    await safe('bridges', () => window.clipBridges());
    await safe('link', () => window.openExternal('${site}/plans?x=1&y=2'));
    await safe('login', () => window.openExternal('${site}/auto-login#t=secret-ticket'));
    await safe('offsite', () => window.openExternal('http://example.com/'));
    await safe('js', () => window.openExternal('javascript:alert(1)'));
    const cases = ${JSON.stringify(cases)};
    out.reveal = {};
    for (const [k, p] of Object.entries(cases)) { try { out.reveal[k] = await window.revealClipFile(p); } catch (e) { out.reveal[k] = 'ERR ' + e.message; } }
    await safe('prepare', () => window.prepareClipsDir('relative/path'));
    // Calls of the page functions and of ui/api.js at once settle each by its own id.
    const api = await import('/api.js');
    out.together = await Promise.all([window.clipBridges(), api.windowCall('revealClipFile', { path: 'bad' }),
      window.revealClipFile('bad'), api.windowCall('clipBridges', {}), window.clipBridges()]);
    out.rpc = typeof window._rpc;
    document.getElementById('off').click();
    await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
  `.replace("import { createApi } from '/api.js';", ''));
  try {
    const child = runChild(s, root, `http://127.0.0.1:${core.port}/session?t=x`, site);
    const rep = await until(() => core.reports[0], 60000, 'report');
    assert.deepEqual(rep.bridges, { pick: true, prepare: true, remove: true, reveal: true, v: 2 });
    assert.equal(rep.link, true);
    assert.equal(rep.login, true);
    assert.equal(rep.offsite, 'ERR link not allowed');
    assert.equal(rep.js, 'ERR link not allowed');
    assert.deepEqual(rep.reveal, {
      ok: { ok: true }, spaceHash: { ok: true }, upper: { error: 'CLIP_REVEAL_INVALID' }, slash: { error: 'CLIP_REVEAL_INVALID' },
      symlink: { error: 'CLIP_REVEAL_INVALID' }, folder: { error: 'CLIP_REVEAL_INVALID' }, fifo: { error: 'CLIP_REVEAL_INVALID' },
      missing: { error: 'CLIP_REVEAL_NOT_FOUND' },
    });
    assert.equal(rep.prepare.created, false);
    assert.match(rep.prepare.error, /^CLIPS_DIR_/);
    const info = { pick: true, prepare: true, remove: true, reveal: true, v: 2 };
    assert.deepEqual(rep.together, [info, { error: 'CLIP_REVEAL_INVALID' }, { error: 'CLIP_REVEAL_INVALID' }, info, info]);
    assert.equal(rep.rpc, 'object');
    const shows = s.calls().filter((c) => c.call === 'ShowItems').map((c) => c.uris[0]);
    assert.deepEqual(shows, [`file://${cases.ok}`, `file://${path.join(root, 'sp%20ace%23x', `${id}.mp4`)}`]);
    const opened = s.opened();
    assert.match(opened, new RegExp(`^ARG ${site}/plans\\?x=1&y=2$`, 'm'));
    assert.ok(!opened.includes('ARG http://127.0.0.1:9/auto-login'), 'the ticket never on a command line');
    assert.match(opened, /^ARG file:\/\/.*\/open-[0-9a-f]{16}\.html$/m);
    assert.ok(opened.includes('location.replace("http://127.0.0.1:9/auto-login#t=secret-ticket")'));
    await sleep(1500);
    assert.deepEqual(core.stray, [], 'nothing is requested off the session origin');
    shot('bindings');
    // The sign-in page lives 60 s, then its writer removes it.
    const page = opened.match(/^ARG file:\/\/(.*\/open-[0-9a-f]{16}\.html)$/m)[1];
    assert.ok(fs.existsSync(page));
    assert.equal(fs.statSync(page).mode & 0o777, 0o600);
    await until(() => !fs.existsSync(page), 75000, 'the sign-in page to go');
    child.kill('SIGTERM');
    await child.done;
  } finally {
    core.close();
  }
});

test('the folder dialog: start folder, Return, Escape, busy, and a tmpfs start ignored', { skip, timeout: 180000 }, async () => {
  const root = tempDir();
  const s = await session(root);
  const ext = path.join(root, 'pick-here');
  fs.mkdirSync(ext);
  let shm = null;
  try { shm = fs.mkdtempSync('/dev/shm/krv-pick-'); } catch {}
  const core = await fakeCore(`
    const out = [];
    const post = () => fetch('/report', { method: 'POST', body: JSON.stringify(out) });
    const pick = (start) => new Promise((resolve) => {
      window.__kxFolderPicked = (r) => resolve(r);
      window.pickFolder(start).then((ok) => out.push({ started: ok }), (e) => out.push({ started: 'ERR ' + e.message }));
      window.pickClipsDir(start).then((ok) => out.push({ second: ok }), (e) => out.push({ second: 'ERR ' + e.message }));
    });
    out.push(await pick(${JSON.stringify(ext)}));
    await post();
    out.push(await pick(${JSON.stringify(ext)}));
    await post();
    out.push(await pick(${JSON.stringify(shm || ext)}));
    await post();
  `);
  try {
    const child = runChild(s, root, `http://127.0.0.1:${core.port}/session?t=x`, '');
    const [main] = await until(() => { const ws = korvaneWindows(); return ws.length ? ws : null; }, 30000, 'window');
    // A dialog is an active window that is neither the main window nor the dialog before it.
    let prev = null;
    const dialog = async () => {
      prev = await until(() => { const a = xdo('getactivewindow'); return a && a !== main && a !== prev ? a : null; }, 30000, 'dialog');
      return prev;
    };
    // Once a dialog closes the window manager may leave the focus nowhere rather than on the
    // window (seen with openbox on a loaded 2-core machine): wait only for the dialog to go.
    const backToMain = async (dlg) => {
      await until(() => xdo('getactivewindow') !== dlg, 10000, 'the dialog to close');
      xdo('windowactivate', main);
    };
    let dlg = await dialog();
    shot('dialog');
    assert.equal(xdo('getwindowname', dlg).trim(), 'Korvane', 'the dialog carries the product name');
    xdo('key', '--clearmodifiers', 'Return');
    const first = await until(() => core.reports[0], 30000, 'first pick');
    assert.deepEqual(first.find((x) => 'path' in x || 'cancel' in x), { path: ext });
    assert.ok(first.some((x) => x.started === true));
    assert.ok(first.some((x) => x.second === 'ERR busy'), JSON.stringify(first));
    await backToMain(dlg);
    dlg = await dialog();
    xdo('key', '--clearmodifiers', 'Escape');
    const second = await until(() => core.reports[1], 30000, 'second pick');
    assert.deepEqual(second.filter((x) => 'path' in x || 'cancel' in x)[1], { cancel: true });
    await backToMain(dlg);
    if (shm) {
      await dialog();
      // Return accepts the folder the dialog shows: were the tmpfs start used, that folder.
      xdo('key', '--clearmodifiers', 'Return');
      await sleep(3000);
      if (!core.reports[2]) xdo('key', '--clearmodifiers', 'Escape');
      const third = await until(() => core.reports[2], 30000, 'third pick');
      const r = third.filter((x) => 'path' in x || 'cancel' in x || 'error' in x)[2];
      assert.notDeepEqual(r, { path: shm }, 'a tmpfs start folder is not used');
    } else {
      test.diagnostic?.('no /dev/shm to make a tmpfs folder in: the tmpfs case is skipped');
    }
    child.kill('SIGTERM');
    await child.done;
  } finally {
    core.close();
    if (shm) fs.rmSync(shm, { recursive: true, force: true });
  }
});

// The real interface in the window: the storage screen's browse button opens the real dialog,
// and the folder it returns fills the screen's field and is checked.
test('browsing on the storage screen fills its field', { skip, timeout: 180000 }, async () => {
  const root = tempDir();
  const s = await session(root);
  const pickHere = path.join(root, 'video');
  fs.mkdirSync(pickHere);
  const reports = [];
  const checks = [];
  const clips = {
    retain_days: 10, max_bytes: 5 * 2 ** 30, used_bytes: 0, count: 0, free_bytes: 0, limit_cameras: 8,
    dir: '', dir_path: path.join(root, 'clips'), dir_default: true, dir_state: 'ok', owner_reset: false, prepare: 'host',
    roots: [{ key: '', path: path.join(root, 'clips'), subdir: path.join(root, 'clips'), state: 'ok', active: true, default: true, count: 0, used_bytes: 0 }],
  };
  // Drives the screen from inside: fills the field with the start folder, presses browse once
  // the window's bridges have shown it, and reports the field after the dialog.
  const driver = `
    localStorage.setItem('korvane.lang', 'en');
    const until = async (f) => { for (let i = 0; i < 600; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); } return null; };
    const btn = await until(() => document.querySelector('.store-browse:not([hidden]):not([disabled])'));
    const field = document.querySelector('.store-path');
    if (!btn || !field) { await fetch('/report', { method: 'POST', body: JSON.stringify({ error: 'no browse button' }) }); }
    else {
      // With a trailing "/": the dialog gives the folder back without it, so a field that
      // changed proves the answer filled it.
      field.value = ${JSON.stringify(pickHere + '/')};
      field.dispatchEvent(new Event('input', { bubbles: true }));
      btn.click();
      await fetch('/report', { method: 'POST', body: JSON.stringify({ clicked: true }) });
      // The dialog answers through the page's folder callback; the field then holds its folder.
      await until(() => globalThis.__kxFolderPicked);
      await until(() => !globalThis.__kxFolderPicked);
      await new Promise((r) => setTimeout(r, 1500));
      await fetch('/report', { method: 'POST', body: JSON.stringify({ field: field.value }) });
    }
  `;
  const readBody = (req) => new Promise((r) => { let b = ''; req.on('data', (d) => (b += d)); req.on('end', () => r(b ? JSON.parse(b) : null)); });
  const stub = await startHostStub({
    consent: 'granted',
    extra: async (req, res, u) => {
      const json = (st, body) => { res.writeHead(st, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); return true; };
      if (u.pathname === '/session') { res.writeHead(302, { Location: '/#/events/storage' }); res.end(); return true; }
      if (u.pathname === '/' || u.pathname === '/index.html') {
        // The driver runs before the app: it picks the language, so the screen comes up at once.
        const html = fs.readFileSync(path.join(SRC, 'ui/index.html'), 'utf8')
          .replace('<script type="module" src="app.js">', '<script type="module" src="/driver.js"></script><script type="module" src="app.js">');
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(html);
        return true;
      }
      if (u.pathname === '/driver.js') { res.writeHead(200, { 'Content-Type': 'text/javascript' }); res.end(driver); return true; }
      if (u.pathname === '/report') { reports.push(await readBody(req)); res.end('ok'); return true; }
      if (u.pathname === '/api/detection' && req.method === 'GET') return json(200, { cloud_upload: false, cloud_available: false, cameras: [], clips });
      if (u.pathname === '/api/detection/clips-dir/check' && req.method === 'POST') {
        const b = await readBody(req);
        checks.push(b.path);
        return json(200, { path: b.path, subdir: `${b.path}/Korvane-Clips`, free_bytes: 40 * 2 ** 30, warn: '' });
      }
      return false;
    },
  });
  try {
    const child = runChild(s, root, `${stub.url}session?t=x`, '');
    const [main] = await until(() => { const ws = korvaneWindows(); return ws.length ? ws : null; }, 30000, 'window');
    await until(() => reports.find((r) => r.clicked || r.error), 60000, 'the browse button');
    assert.deepEqual(reports.find((r) => r.error), undefined);
    const dlg = await until(() => { const a = xdo('getactivewindow'); return a && a !== main ? a : null; }, 30000, 'dialog');
    shot('storage-browse');
    // The dialog opened in the field's folder: Return takes it.
    xdo('key', '--clearmodifiers', 'Return');
    const rep = await until(() => reports.find((r) => 'field' in r), 30000, 'the field after the dialog');
    assert.equal(rep.field, pickHere);
    assert.ok(checks.includes(pickHere), `the picked folder is checked: ${JSON.stringify(checks)}`);
    assert.notEqual(xdo('getactivewindow'), dlg);
    child.kill('SIGTERM');
    await child.done;
  } finally {
    await stub.close();
  }
});

test('reveal without a file manager opens the folder with xdg-open', { skip, timeout: 120000 }, async () => {
  const root = tempDir();
  const s = await session(root, ['--host', '--no-filemanager']);
  const clips = path.join(root, 'clips');
  fs.mkdirSync(clips);
  const id = '0f8fad5b-d9cb-469f-a165-70867728950e';
  fs.writeFileSync(path.join(clips, `${id}.mp4`), 'x');
  const core = await fakeCore(`
    const r = await window.revealClipFile(${JSON.stringify(path.join(clips, `${id}.mp4`))});
    await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
  `);
  try {
    const child = runChild(s, root, `http://127.0.0.1:${core.port}/session?t=x`, '');
    assert.deepEqual(await until(() => core.reports[0], 60000, 'report'), { ok: true });
    assert.match(s.opened(), new RegExp(`^ARG ${clips}$`, 'm'));
    child.kill('SIGTERM');
    await child.done;
  } finally {
    core.close();
  }
});

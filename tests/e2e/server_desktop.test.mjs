// The desktop run of the built host: refused listen addresses, the busy WebRTC port, the
// printed session address, the single instance, quitting, and the browser page that keeps the
// ticket off every command line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { freePort, isolatedEnv, runToEnd, sleep, startHost, tempDir } from './lib/host.mjs';

test('refused listen and go2rtc addresses end the run with 1 and the exact text', async () => {
  const root = tempDir();
  const webrtc = String(await freePort());
  const cases = [
    [['--addr', '0.0.0.0:8080'], 'ошибка: --addr: разрешён только loopback (127.0.0.1), получено "0.0.0.0" (порт занят другой программой или копией Korvane?)'],
    [['--addr', ':8080'], 'ошибка: --addr: разрешён только loopback (127.0.0.1), получено "" (порт занят другой программой или копией Korvane?)'],
    [['--go2rtc-addr', 'localhost:1984'], '--go2rtc-addr: нужен loopback-адрес вида 127.0.0.1:1984'],
  ];
  for (const [args, text] of cases) {
    const r = await runToEnd(['--data-dir', path.join(root, 'd'), '--webrtc-port', webrtc, '--update-base', 'http://127.0.0.1:9', ...args], { env: isolatedEnv(root) });
    assert.equal(r.code, 1, args.join(' '));
    assert.ok(r.stderr.includes(text), `${args.join(' ')}: ${r.stderr}`);
  }
});

test('a WebRTC port held over TCP and UDP ends the run with 1 before any core line', async () => {
  const port = await freePort();
  const tcp = net.createServer();
  await new Promise((r) => tcp.listen(port, '0.0.0.0', r));
  const root = tempDir();
  const data = path.join(root, 'd');
  const text = `порт WebRTC ${port} занят другой программой; задайте другой через --webrtc-port.`;
  try {
    const r = await runToEnd(['--data-dir', data, '--addr', `127.0.0.1:${await freePort()}`, '--webrtc-port', String(port), '--update-base', 'http://127.0.0.1:9'], { env: isolatedEnv(root) });
    assert.equal(r.code, 1);
    assert.ok(r.stderr.includes(text), r.stderr);
    const log = fs.readFileSync(path.join(data, 'logs', 'host.log'), 'utf8');
    assert.ok(log.includes(text));
    assert.ok(!/сервер:|go2rtc/.test(log), log);
  } finally {
    tcp.close();
  }
  // UDP alone counts too.
  const udp = dgram.createSocket('udp4');
  await new Promise((r) => udp.bind(port, '0.0.0.0', r));
  try {
    const r = await runToEnd(['--data-dir', data, '--addr', `127.0.0.1:${await freePort()}`, '--webrtc-port', String(port), '--update-base', 'http://127.0.0.1:9'], { env: isolatedEnv(root) });
    assert.equal(r.code, 1);
    assert.ok(r.stderr.includes(text), r.stderr);
  } finally {
    udp.close();
  }
});

test('--print-session-url prints one line at once and the ticket never reaches host.log', async () => {
  const h = await startHost({ args: ['--web', '--no-browser', '--print-session-url'] });
  try {
    const url = await h.sessionURL();
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:${h.port}/session\\?t=[A-Za-z0-9_-]{43}$`));
    await sleep(300);
    assert.equal(h.stdout, url + '\n', 'exactly one line');
    const ticket = new URL(url).searchParams.get('t');
    await h.redeem(url);
    assert.ok(h.log().includes(`сервер: http://127.0.0.1:${h.port}/`));
    assert.ok(!h.log().includes(ticket));
    assert.ok(!h.stderr.includes(ticket));
  } finally {
    assert.equal((await h.stop()).code, 0);
  }
  assert.ok(!fs.readFileSync(h.logPath, 'utf8').includes(new URL(await h.sessionURL()).searchParams.get('t')));
});

test('a second launch raises the first and exits 0; --quit ends the first with 0', async () => {
  const h = await startHost({ args: ['--web', '--no-browser'] });
  const second = await runToEnd(h.args, { env: h.env });
  assert.equal(second.code, 0, second.stderr);
  assert.ok(second.stderr.includes('Korvane уже запущен: открываю его окно.'), second.stderr);
  const q = await runToEnd(['--data-dir', h.dataDir, '--quit'], { env: h.env });
  assert.equal(q.code, 0, q.stderr);
  const r = await h.exited;
  assert.equal(r.code, 0);
});

test('--quit gives 4 for a host stopped with SIGSTOP', { timeout: 60000 }, async () => {
  const h = await startHost({ args: ['--web', '--no-browser'] });
  h.child.kill('SIGSTOP');
  try {
    const q = await runToEnd(['--data-dir', h.dataDir, '--quit'], { env: h.env, timeoutMs: 40000 });
    assert.equal(q.code, 4, q.stderr);
  } finally {
    h.child.kill('SIGCONT');
    await h.stop();
  }
});

test('SIGTERM and SIGINT end the run with 0 after the stop sequence', async () => {
  for (const sig of ['SIGTERM', 'SIGINT']) {
    const h = await startHost({ args: ['--web', '--no-browser'] });
    const t0 = Date.now();
    const r = await h.stop(sig);
    assert.equal(r.code, 0, `${sig}: ${h.stderr}`);
    assert.ok(Date.now() - t0 < 15000);
  }
});

test('--web opens the browser with an owner-only page, never the ticket in argv', async () => {
  const root = tempDir();
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  const record = path.join(root, 'xdg-open.log');
  // A stand-in for xdg-open: records its arguments and a copy of the page it was given.
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\nf=$(printf '%s' "$1" | sed 's,^file://,,')\nstat -c '%a' "$f" >> '${record}'\ncat "$f" >> '${record}'\n`, { mode: 0o755 });
  const h = await startHost({ root, args: ['--web'], env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    let text = '';
    for (let i = 0; i < 100 && !text.includes('location.replace'); i++) {
      await sleep(50);
      text = fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '';
    }
    const [arg, mode] = text.split('\n');
    assert.match(arg, /^file:\/\/.*\/open-[A-Za-z0-9_-]{16}\.html$/);
    assert.ok(arg.startsWith(`file://${path.join(root, 'run')}/`), arg);
    assert.equal(mode, '600');
    assert.ok(!arg.includes('session?t='), 'no ticket on the command line');
    const m = text.match(/location\.replace\("(http:\/\/127\.0\.0\.1:\d+\/session\?t=[A-Za-z0-9_-]{43})"\)/);
    assert.ok(m, text);
    const page = arg.replace('file://', '');
    assert.ok(fs.existsSync(page), 'kept until the ticket is used');
    await h.redeem(m[1]);
    for (let i = 0; i < 40 && fs.existsSync(page); i++) await sleep(50);
    assert.ok(!fs.existsSync(page), 'removed once the ticket is redeemed');

    // A second launch (even with --background) makes the first open the interface again.
    const second = await runToEnd([...h.args, '--background'], { env: h.env });
    assert.equal(second.code, 0, second.stderr);
    let again = '';
    for (let i = 0; i < 100 && (again.match(/location\.replace/g) || []).length < 2; i++) {
      await sleep(50);
      again = fs.readFileSync(record, 'utf8');
    }
    assert.equal((again.match(/location\.replace/g) || []).length, 2, again);
  } finally {
    assert.equal((await h.stop()).code, 0);
  }
});

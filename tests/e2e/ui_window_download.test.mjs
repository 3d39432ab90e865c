// Downloads in the desktop window (WebKitGTK on an Xvfb of its own): a page's download lands in
// the user's Downloads folder under the name the server gave it, an existing file of that name is
// left alone (the new one gets " (2)"), a Downloads folder set in user-dirs.dirs is used and made,
// and a download that breaks off is reported as failed. The page hears each outcome through
// __kxDownloaded. Only 127.0.0.1.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { HOST_BIN, isolatedEnv, tempDir, sleep } from './lib/host.mjs';

const SUPP = path.join(process.env.KRV_SOURCE_DIR || '.', 'tests/desktop');
const have = (bin) => { try { execFileSync('sh', ['-c', `command -v ${bin}`]); return true; } catch { return false; } };
const why = !HOST_BIN || !fs.existsSync(HOST_BIN) ? 'KRV_HOST_BIN (the built korvane-host) is missing' : (have('Xvfb') ? false : 'Xvfb is missing');

let xvfb;
let display;
test.before(async () => {
  if (why) return;
  for (let n = 140; n < 190 && !display; n++) {
    if (!fs.existsSync(`/tmp/.X11-unix/X${n}`) && !fs.existsSync(`/tmp/.X${n}-lock`)) display = `:${n}`;
  }
  xvfb = spawn('Xvfb', [display, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await sleep(100);
});
test.after(async () => {
  if (!xvfb) return;
  // A terminated Xvfb removes its socket and lock; a killed one would leave them behind.
  const gone = new Promise((r) => xvfb.on('exit', r));
  xvfb.kill('SIGTERM');
  await Promise.race([gone, sleep(5000)]);
  xvfb.kill('SIGKILL');
});

const NAME = 'Korvane_Двор_2026-12-15_10-59-00.mp4';

// A session page that starts one download per entry of `downloads` (each after the previous one
// was reported) and posts what the window said about each.
async function windowRun(home, downloads) {
  const reports = [];
  const page = `<!doctype html><meta charset=utf-8><body><script>
    const todo = ${JSON.stringify(downloads.map((d, i) => ({ href: '/clip/' + i, name: d.link })))};
    let at = 0;
    const next = () => {
      if (at >= todo.length) return;
      const a = document.createElement('a');
      a.href = todo[at].href; a.download = todo[at].name; document.body.append(a); a.click(); at++;
    };
    window.__kxDownloaded = (r) => { fetch('/report', { method: 'POST', body: JSON.stringify(r) }).then(next); };
    next();
  </script>`;
  const srv = http.createServer((req, res) => {
    if (req.url === '/report') {
      let b = '';
      req.on('data', (d) => { b += d; });
      req.on('end', () => { reports.push(JSON.parse(b)); res.end(); });
      return;
    }
    const m = /^\/clip\/(\d+)$/.exec(req.url);
    if (m) {
      const d = downloads[Number(m[1])];
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': 1000, 'Content-Disposition': `attachment; filename="x.mp4"; filename*=UTF-8''${encodeURIComponent(d.header)}` });
      if (d.breaks) res.write('half', () => setTimeout(() => res.destroy(), 50));
      else res.end(d.body.padEnd(1000, '.'));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const env = {
    ...process.env, ...isolatedEnv(home),
    HOME: home, DISPLAY: display, NO_AT_BRIDGE: '1', XDG_CACHE_HOME: path.join(home, 'cache'), LANG: 'en_US.UTF-8',
    LSAN_OPTIONS: `suppressions=${path.join(SUPP, 'lsan.supp')}:print_suppressions=0`,
    UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${path.join(SUPP, 'ubsan.supp')}`,
  };
  delete env.WAYLAND_DISPLAY;
  delete env.XDG_DOWNLOAD_DIR;
  const child = spawn(HOST_BIN, ['--window-only', '--data-dir', path.join(home, 'data')], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const gone = new Promise((r) => child.on('exit', r));
  child.stdin.end(`http://127.0.0.1:${srv.address().port}/session?t=x\n`);
  try {
    for (let i = 0; i < 600 && reports.length < downloads.length; i++) await sleep(100);
    assert.equal(reports.length, downloads.length, 'every download was reported: ' + err.slice(0, 2000));
    return reports;
  } finally {
    child.kill('SIGTERM');
    await Promise.race([gone, sleep(10000)]);
    child.kill('SIGKILL');
    srv.close();
  }
}

// The window's web processes end just after the host (its job reaps them) and may still write
// their shader cache under the home meanwhile, for seconds on a loaded machine: the removal
// retries a while, then again after a pause (at most five rounds).
async function removeHome(home) {
  for (let round = 0; ; round++) {
    try {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      return;
    } catch (e) {
      if (e.code !== 'ENOTEMPTY' || round >= 4) throw e;
      await sleep(2000);
    }
  }
}

const files = (dir) => Object.fromEntries(fs.readdirSync(dir).sort().map((f) => [f, fs.readFileSync(path.join(dir, f), 'utf8').replace(/\.+$/, '')]));

test('a download goes to Downloads under the server’s name, never over a file, and a broken one is reported', { skip: why, timeout: 120000 }, async () => {
  const home = tempDir();
  const dl = path.join(home, 'Downloads');
  fs.mkdirSync(dl);
  fs.writeFileSync(path.join(dl, NAME), 'old');
  const reports = await windowRun(home, [
    { link: 'ev0001.mp4', header: NAME, body: 'first' },
    { link: 'ev0001.mp4', header: NAME, body: 'second' },
    { link: 'ev0002.mp4', header: 'broken.mp4', breaks: true },
  ]);
  const stem = NAME.replace(/\.mp4$/, '');
  assert.deepEqual(reports, [{ path: path.join(dl, `${stem} (2).mp4`) }, { path: path.join(dl, `${stem} (3).mp4`) }, { error: 'DOWNLOAD_FAILED' }]);
  const got = files(dl);
  assert.equal(got[NAME], 'old', 'the existing file is left alone');
  assert.equal(got[`${stem} (2).mp4`], 'first');
  assert.equal(got[`${stem} (3).mp4`], 'second');
  await removeHome(home);
});

test('the Downloads folder of user-dirs.dirs is used, and made when missing', { skip: why, timeout: 120000 }, async () => {
  const home = tempDir();
  fs.mkdirSync(path.join(home, 'config'), { recursive: true });
  fs.writeFileSync(path.join(home, 'config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Загрузки"\n');
  const reports = await windowRun(home, [{ link: 'ev0001.mp4', header: NAME, body: 'clip' }]);
  assert.deepEqual(reports, [{ path: path.join(home, 'Загрузки', NAME) }]);
  assert.deepEqual(files(path.join(home, 'Загрузки')), { [NAME]: 'clip' });
  assert.equal(fs.existsSync(path.join(home, 'Downloads')), false);
  await removeHome(home);
});

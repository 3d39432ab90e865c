// The development camera loader against the built host: `--dev-cameras <file>` (outside any git
// work tree) adds the file's cameras through the host's own camera API once it serves; a camera
// that refused the login is remembered in "<file>.state.json" and not tried at the next start
// until its entry or its `retry` changes. A file inside a work tree stops the launch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { runToEnd, isolatedEnv } from './lib/host.mjs';
import { startGstCam, camRoot, startCamHost, waitFor } from './cameras_common.mjs';

const PASS_A = 'Dv8pwA3-q';
const PASS_W = 'Rt5pwW9-z'; // what the second camera really wants
const WRONG = 'Wr0ngPw-k';
let camA, camW, dir, file, root;

before(async () => {
  camA = await startGstCam({ ip: '127.0.0.2', auth: 'digest', user: 'admin', password: PASS_A });
  camW = await startGstCam({ ip: '127.0.0.5', auth: 'digest', user: 'admin', password: PASS_W, sub: '' });
  // Under /tmp explicitly: the file must lie outside every git work tree.
  dir = fs.mkdtempSync('/tmp/krv-devcams-');
  file = path.join(dir, 'dev-cameras.json');
  root = camRoot('krv-dev-');
});

after(async () => {
  for (const c of [camA, camW]) await c?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function writeFile({ wrongPass = WRONG, retry = 0 } = {}) {
  fs.writeFileSync(file, JSON.stringify({
    version: 1,
    cameras: [
      { name: 'Вход', ip: ' 127.0.0.2 ', port: camA.port, user: 'admin', pass: PASS_A },
      { name: 'Склад', ip: '127.0.0.5', port: camW.port, user: 'admin', pass: wrongPass, retry },
      { name: 'off', ip: '127.0.0.6', pass: 'x', enabled: false },
      { name: 'blank', ip: '127.0.0.7', pass: 'ВСТАВЬТЕ_ПАРОЛЬ' },
    ],
  }), { mode: 0o600 });
}

const SUMMARY = /dev-камеры: готово — добавлено (\d+), отказ (\d+) \(из них логин\/пароль (\d+)\), пропущено (\d+)/;

// One start of the host on the dev file: waits for the loader's summary and returns the log of
// this start, the summary counts and the camera list.
async function runOnce() {
  const h = await startCamHost(root, { args: ['--dev-cameras', file] });
  try {
    const from = h.log().length;
    const m = await waitFor(() => SUMMARY.exec(h.log().slice(from)), 60000, 100);
    assert.ok(m, `no summary line; log:\n${h.log().slice(from)}`);
    const list = await h.api.list();
    return { log: h.log().slice(from), counts: m.slice(1, 5).map(Number), list: list.json, body: list.body, dataDir: h.dataDir };
  } finally {
    await h.stop();
  }
}

const stateOf = () => JSON.parse(fs.readFileSync(`${file}.state.json`, 'utf8'));
const triedW = (log) => log.includes(`поиск RTSP-пути: 127.0.0.5:${camW.port}`);

test('adds the cameras of the file and remembers a refused login until the entry changes', async () => {
  writeFile();
  let run = await runOnce();
  assert.deepEqual(run.counts, [1, 1, 1, 2], run.log);
  assert.deepEqual(run.list.map((c) => [c.name, c.label]), [['cam-127-0-0-2', 'Вход']]);
  assert.match(run.log, /dev-камера #0 \(127\.0\.0\.2:\d+\): добавлена как cam-127-0-0-2/);
  assert.match(run.log, /dev-камера #2 \(127\.0\.0\.6:554\): пропущена \(enabled: false\)/);
  assert.match(run.log, /dev-камера #3 \(127\.0\.0\.7:554\): пропущена \(пароль не заполнен\)/);
  assert.ok(!fs.existsSync(path.join(run.dataDir, 'cameras.dat')), 'development mode keeps no camera file');
  let st = stateOf();
  assert.equal(st.version, 1);
  assert.equal(st.rejected.length, 1);
  assert.match(st.rejected[0].fp, /^[0-9a-f]{64}$/);
  assert.deepEqual({ ...st.rejected[0], fp: undefined }, { fp: undefined, ip: '127.0.0.5', port: camW.port, reason: 'auth' });
  const firstFp = st.rejected[0].fp;
  const logs = [run.log];

  // Next start: the refused camera is not contacted at all.
  run = await runOnce();
  logs.push(run.log);
  assert.deepEqual(run.counts, [1, 0, 0, 3], run.log);
  assert.match(run.log, /dev-камера #1 \(127\.0\.0\.5:\d+\): пропущена — в прошлый запуск: логин\/пароль не подошли/);
  assert.ok(!triedW(run.log), 'a remembered camera must not be probed');

  // A raised retry makes the entry new: tried (and refused) once more.
  writeFile({ retry: 1 });
  run = await runOnce();
  logs.push(run.log);
  assert.deepEqual(run.counts, [1, 1, 1, 2], run.log);
  assert.ok(triedW(run.log));
  st = stateOf();
  assert.equal(st.rejected.length, 1);
  assert.notEqual(st.rejected[0].fp, firstFp);

  // The right password: added, and nothing is remembered any more.
  writeFile({ wrongPass: PASS_W, retry: 1 });
  run = await runOnce();
  logs.push(run.log);
  assert.deepEqual(run.counts, [2, 0, 0, 2], run.log);
  assert.deepEqual(run.list.map((c) => c.name), ['cam-127-0-0-2', 'cam-127-0-0-5']);
  assert.deepEqual(stateOf(), { version: 1, rejected: [] });

  for (const pw of [PASS_A, PASS_W, WRONG]) {
    for (const l of logs) assert.ok(!l.includes(pw), 'password in host.log');
    assert.ok(!run.body.includes(pw), 'password in the camera list');
  }
});

test('a camera file inside a git work tree stops the launch', async () => {
  const repo = fs.mkdtempSync('/tmp/krv-devgit-');
  try {
    fs.mkdirSync(path.join(repo, '.git'));
    fs.mkdirSync(path.join(repo, 'sub'));
    const inside = path.join(repo, 'sub', 'cams.json');
    fs.writeFileSync(inside, JSON.stringify({ version: 1, cameras: [{ ip: '127.0.0.2', pass: 'x' }] }));
    const r = await runToEnd(['--web', '--no-browser', '--data-dir', path.join(repo, 'data'), '--addr', '127.0.0.1:0', '--update-base', 'http://127.0.0.1:9', '--dev-cameras', inside],
      { env: isolatedEnv(path.join(repo, 'env')) });
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, new RegExp(`файл dev-камер внутри git-репозитория \\(${repo}\\)`));
    assert.ok(!fs.existsSync(`${inside}.state.json`));
  } finally {
    fs.rmSync(repo, { recursive: true, force: true });
  }
});

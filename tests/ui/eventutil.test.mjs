// The events screens' shared texts and names: file names that any file
// system takes, folder and detection refusals, sizes per language.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

process.env.TZ = 'Europe/Berlin';
const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const i18n = await import(path.join(UI, 'i18n/index.js'));
const { formatTime, safeFileName, clipCopyName, dirErrText, detectErrText, clipErrText, fmtBytes, durationText, copyBodyInto, COPY_BUF } = await import(path.join(UI, 'eventutil.js'));
const { ApiError } = await import(path.join(UI, 'api.js'));
for (const l of ['de', 'es', 'fr', 'pt']) i18n.registerDict(l, (await import(path.join(UI, 'i18n', l + '.js'))).default);
const en = (await import(path.join(UI, 'i18n/en.js'))).default;

test('safeFileName: forbidden characters, runs, trailing dots, length in code points', () => {
  const rows = [
    ['a<b', 'a_b'], ['a>b', 'a_b'], ['a:b', 'a_b'], ['a"b', 'a_b'], ['a/b', 'a_b'], ['a\\b', 'a_b'],
    ['a|b', 'a_b'], ['a?b', 'a_b'], ['a*b', 'a_b'], ['a\u0000b', 'a_b'], ['a\u001fb', 'a_b'], ['a\tb', 'a_b'],
    ['a\u007fb', 'a_b'],
    ['a<>:"b', 'a_b'], ['a__b', 'a_b'],
    ['Гараж. .', 'Гараж'], ['name...', 'name'], ['name  ', 'name'],
    ['', 'camera'], ['...', 'camera'], [' . ', 'camera'], [null, 'camera'],
    ['Вход №1', 'Вход №1'],
  ];
  for (const [inp, want] of rows) assert.equal(safeFileName(inp), want, JSON.stringify(inp));
  // 59 letters then a pair: 60 code points kept, the pair whole.
  const pair = '😀';
  const at60 = 'x'.repeat(59) + pair + 'yyy';
  assert.equal(safeFileName(at60), 'x'.repeat(59) + pair);
  assert.equal(Array.from(safeFileName(at60)).length, 60);
  // 60 letters: the pair at position 61 is left out entirely, never halved.
  assert.equal(safeFileName('x'.repeat(60) + pair), 'x'.repeat(60));
  // The cut can leave a trailing dot, which goes too.
  assert.equal(safeFileName('x'.repeat(59) + '.zzz'), 'x'.repeat(59));
});

test('clipCopyName uses the local start time, the label, else the camera', () => {
  assert.equal(clipCopyName({ label: 'Двор: вход', camera: 'cam-1', started_at: '2026-03-05T07:08:09Z' }), 'Korvane_Двор_ вход_2026-03-05_08-08-09.mp4');
  assert.equal(clipCopyName({ label: '', camera: 'cam-1', started_at: '2026-07-01T23:59:58Z' }), 'Korvane_cam-1_2026-07-02_01-59-58.mp4');
  assert.equal(clipCopyName({ label: 'X', started_at: 'gestern' }), 'Korvane_X.mp4');
  assert.equal(clipCopyName({}), 'Korvane_camera.mp4');
});

test('formatTime: local form, empty for an unreadable value', () => {
  i18n.setLang('en');
  assert.match(formatTime('2026-03-05T07:08:09Z'), /08:08:09/);
  assert.equal(formatTime('nonsense'), '');
  assert.equal(formatTime(null), '');
  assert.equal(formatTime(''), '');
});

test('dirErrText maps every folder code, the special reasons, and nothing else', () => {
  i18n.setLang('en');
  const rows = [
    ['CLIPS_DIR_INVALID', '', 'events.clip.dir.err.invalid'],
    ['CLIPS_DIR_NOT_FOUND', '', 'events.clip.dir.err.notFound'],
    ['CLIPS_DIR_NETWORK', '', 'events.clip.dir.err.network'],
    ['CLIPS_DIR_FORBIDDEN', 'system', 'events.clip.dir.err.forbidden'],
    ['CLIPS_DIR_FORBIDDEN', 'data_dir', 'events.clip.dir.err.forbiddenData'],
    ['CLIPS_DIR_FORBIDDEN', 'nested', 'events.clip.dir.err.forbiddenNested'],
    ['CLIPS_DIR_REPARSE', '', 'events.clip.dir.err.reparse'],
    ['CLIPS_DIR_REPARSE', 'cloud_sync', 'events.clip.dir.err.cloudSync'],
    ['CLIPS_DIR_FILESYSTEM', '', 'events.clip.dir.err.filesystem'],
    ['CLIPS_DIR_NO_ACCESS', '', 'events.clip.dir.err.noAccess'],
    ['CLIPS_DIR_NOT_PREPARED', '', 'events.clip.dir.err.notPrepared'],
    ['CLIPS_DIR_ACL', '', 'events.clip.dir.err.acl'],
    ['CLIPS_DIR_OWNER', '', 'events.clip.dir.err.owner'],
    ['CLIPS_DIR_FOREIGN', '', 'events.clip.dir.err.foreign'],
    ['CLIPS_DIR_LOW_SPACE', '', 'events.clip.dir.err.lowSpace'],
    ['CLIPS_DIR_LIMIT', '', 'events.clip.dir.err.limit'],
    ['CLIPS_DIR_UNSUPPORTED', '', 'events.clip.dir.err.unsupported'],
  ];
  for (const [code, reason, key] of rows) assert.equal(dirErrText(code, reason), en[key], code + ' ' + reason);
  for (const code of ['CLIPS_DIR_', 'CLIPS_DIR_OTHER', 'LIMIT', '', undefined, 'clips_dir_invalid']) assert.equal(dirErrText(code), '', String(code));
});

test('detectErrText: folder codes first, then its own codes, then the message, then generic', () => {
  i18n.setLang('en');
  const e = (status, code, reason) => new ApiError(status, 'mapped message', code, reason ? { code, reason } : { code });
  const rows = [
    [e(422, 'CLIPS_DIR_REPARSE', 'cloud_sync'), en['events.clip.dir.err.cloudSync']],
    [e(409, 'LIMIT'), en['detect.err.limit']],
    [e(409, 'LIMIT_CLIP'), en['detect.err.limitClip']],
    [e(400, 'INVALID_VALUE'), en['detect.err.invalid']],
    [e(409, 'DATA_READ_ONLY'), en['detect.err.readOnly']],
    [e(422, 'MODE_UNAVAILABLE'), en['detect.err.mode']],
    [e(404, 'CAMERA_NOT_FOUND'), en['detect.err.notFound']],
    [e(409, 'CLIP_BUSY'), en['err.clip_busy']],
    [e(500, 'DETECTION_FAILED'), 'mapped message'],
    [new Error(''), en['detect.err.generic']],
    [null, en['detect.err.generic']],
  ];
  for (const [err, want] of rows) assert.equal(detectErrText(err), want, String(err?.code));
  assert.equal(clipErrText(e(500, 'DETECTION_FAILED')), en['events.clip.err.busy']);
  assert.equal(clipErrText(new ApiError(500, 'x')), en['events.clip.err.busy']);
  assert.equal(clipErrText(e(404, 'CLIP_NOT_FOUND')), en['events.clip.err.notFound']);
  assert.equal(clipErrText(e(409, 'CLIP_UNAVAILABLE')), en['events.clip.err.unavailable']);
});

test('fmtBytes: whole MB under 1 GiB, GB with one decimal in each language', () => {
  const GiB = 2 ** 30, MiB = 2 ** 20;
  const rows = [
    ['en', 0, '0 MB'], ['en', 1.4 * MiB, '1 MB'], ['en', 1.6 * MiB, '2 MB'], ['en', 1023 * MiB, '1,023 MB'],
    ['en', GiB, '1 GB'], ['en', 1.25 * GiB, '1.3 GB'], ['en', 5 * GiB, '5 GB'], ['en', 5.04 * GiB, '5 GB'],
    ['de', 1.5 * GiB, '1,5 GB'], ['de', 1023 * MiB, '1.023 MB'],
    ['fr', 1.5 * GiB, '1,5 Go'], ['fr', 500 * MiB, '500 Mo'],
    ['ru', 2.5 * GiB, '2,5 ГБ'], ['ru', 12 * MiB, '12 МБ'],
    ['es', 1.5 * GiB, '1,5 GB'], ['pt', 1.5 * GiB, '1,5 GB'],
    ['en', -5, '0 MB'], ['en', 'x', '0 MB'],
  ];
  for (const [lang, n, want] of rows) assert.equal(fmtBytes(n, lang).replace(/[\u00a0\u202f]/g, ' '), want, lang + ' ' + n);
});

test('durationText: seconds, minutes and seconds, hours and minutes', () => {
  i18n.setLang('en');
  assert.equal(durationText(12_400), '12 s');
  assert.equal(durationText(59_400), '59 s');
  assert.equal(durationText(61_000), '1 min 1 s');
  assert.equal(durationText(3_599_000), '59 min 59 s');
  assert.equal(durationText(3_600_000 + 5 * 60_000 + 30_000), '1 h 5 min');
});

// A body of `size` bytes (byte i is i % 251) handed out in `chunk`-sized pieces (the first one
// `first` long); it errors once `breakAt` bytes are out, and `bytes: false` makes it a stream
// without a BYOB reader.
function body({ size, chunk = 100_000, first = chunk, breakAt = Infinity, bytes = true, log }) {
  let sent = 0;
  const next = () => {
    const n = Math.min(sent ? chunk : first, size - sent, breakAt - sent);
    const c = new Uint8Array(n);
    for (let i = 0; i < n; i++) c[i] = (sent + i) % 251;
    sent += n;
    return c;
  };
  return new ReadableStream({
    ...(bytes ? { type: 'bytes' } : {}),
    pull(c) {
      log.pulls++;
      if (log.writing) log.overlap++;
      if (sent >= breakAt) { c.error(new Error('body broke off')); return; }
      if (sent >= size) { c.close(); c.byobRequest?.respond(0); return; }
      c.enqueue(next());
    },
    cancel() { log.cancelled++; },
  }, bytes ? undefined : { highWaterMark: 0 });
}

// A file's writable: keeps what each write held when it came (the copy reuses its buffer),
// slow to finish each write so that a read during it shows.
function sink(log, { failAt = Infinity } = {}) {
  log.got = [];
  return new WritableStream({
    async write(v) {
      log.writing = true;
      log.sizes.push(v.byteLength);
      log.got.push(Uint8Array.from(v));
      await new Promise((r) => setTimeout(r, 1));
      log.writing = false;
      if (log.got.length >= failAt) throw new Error('disk full');
    },
    close() { log.closed++; },
    abort(e) { log.aborted.push(e?.name === 'AbortError' ? e.name : e?.message); },
  });
}

test('copyBodyInto: whole bodies close the file; a broken body, a failed write or an abort commit nothing', async () => {
  const big = Math.floor(2.5 * COPY_BUF) + 7;
  const rows = [
    { name: 'a long body in small pieces', src: { size: big }, closed: 1 },
    { name: 'a long body in pieces larger than the buffer', src: { size: big, chunk: COPY_BUF + 12_345 }, closed: 1 },
    { name: 'a short first piece, then whole parts again', src: { size: big, first: 1000, chunk: 3 * COPY_BUF }, closed: 1, parts: [1000, COPY_BUF, COPY_BUF, big - 1000 - 2 * COPY_BUF] },
    { name: 'an empty body', src: { size: 0 }, closed: 1, parts: [] },
    { name: 'no BYOB reader: piped', src: { size: 300_000, bytes: false }, closed: 1 },
    { name: 'the body breaks off', src: { size: big, breakAt: COPY_BUF + 1000 }, err: 'body broke off', aborted: ['body broke off'] },
    { name: 'the body breaks off at once', src: { size: big, breakAt: 0 }, err: 'body broke off', aborted: ['body broke off'] },
    { name: 'a write fails', src: { size: big }, sink: { failAt: 2 }, err: 'disk full', cancelled: 1 },
    { name: 'aborted after the first write', src: { size: big }, abortAfter: 1, err: 'AbortError', aborted: ['AbortError'], cancelled: 1 },
  ];
  for (const row of rows) {
    const log = { pulls: 0, overlap: 0, cancelled: 0, closed: 0, aborted: [], sizes: [], writing: false };
    const ac = new AbortController();
    const w = sink(log, row.sink);
    if (row.abortAfter) {
      const { got } = log;
      const push = got.push.bind(got);
      got.push = (x) => { const n = push(x); if (n === row.abortAfter) ac.abort(); return n; };
    }
    let err = null;
    try {
      await copyBodyInto(body({ ...row.src, log }), w, ac.signal);
    } catch (e) {
      err = e;
    }
    const what = row.name;
    assert.equal(err ? (err.name === 'AbortError' ? 'AbortError' : err.message) : null, row.err ?? null, what);
    assert.equal(log.closed, row.closed ?? 0, what + ': closed');
    if (row.aborted) assert.deepEqual(log.aborted, row.aborted, what + ': aborted');
    else if (!row.err) assert.deepEqual(log.aborted, [], what + ': aborted');
    if (row.cancelled !== undefined) assert.equal(log.cancelled, row.cancelled, what + ': body cancelled');
    if (row.src.bytes !== false) {
      assert.equal(log.overlap, 0, what + ': no read while a write is pending');
      assert.ok(log.sizes.every((n) => n > 0 && n <= COPY_BUF), what + ': parts within the buffer ' + log.sizes);
    }
    if (row.parts) assert.deepEqual(log.sizes, row.parts, what + ': parts');
    // What was written is the body's start, in order, without gaps.
    const all = Buffer.concat(log.got);
    for (let i = 0; i < all.length; i++) if (all[i] !== i % 251) assert.fail(what + ': byte ' + i);
    if (row.closed) assert.equal(all.length, row.src.size, what + ': every byte');
  }
});

// Pure logic of the screens: start plan, paste splitting, form checks,
// tile fit, snapshot names, demo selection.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chooseStart, normalizeWinLang } from '../../ui/screens/welcome.js';
import { splitStreamInput, parseRtsp, rtspComplete } from '../../ui/rtsp.js';
import { buildAddBody, sameAddressNote } from '../../ui/screens/manual.js';
import { buildPatch, cameraHint } from '../../ui/screens/camera.js';
import { clipLines } from '../../ui/screens/detect_dialog.js';
import { fitColumns, tileWidth } from '../../ui/fit.js';
import { snapshotName, codecFault } from '../../ui/player.js';
import { demoCount, demoState } from '../../ui/demo.js';
import { sortCameras } from '../../ui/screens/cameras.js';
import { computeBanner } from '../../ui/shell.js';
import { mapHealth } from '../../ui/api.js';
import * as I from '../../ui/i18n/index.js';

test('chooseStart', () => {
  const cases = [
    // enabled, stored, consent, count → lang, stats, landing
    [false, '', 'none', 0, false, false, ''],
    [true, '', 'none', 0, true, true, 'add'],
    [true, '', 'granted', 0, true, false, 'add'],
    [true, 'ru', 'none', 0, false, true, 'add'],
    [true, '', 'none', null, false, true, ''],
    [true, '', null, null, false, false, ''],
    [true, '', 'denied', 3, false, false, ''],
  ];
  for (const [en, st, cs, n, lang, stats, landing] of cases) {
    assert.deepEqual(chooseStart(en, st, cs, n), { lang, stats, landing }, JSON.stringify([en, st, cs, n]));
  }
});

test('normalizeWinLang', () => {
  for (const [tag, want] of [['ru-RU', 'ru'], ['nl-BE', 'nl'], ['cnr', 'cnr'], ['ja-JP', 'other'], ['', ''], ['HE', 'he']]) {
    assert.equal(normalizeWinLang(tag), want, tag);
  }
});

test('pasting a full rtsp address fills the form', () => {
  const empty = { ip: '', port: '554', user: '', pass: '' };
  const cases = [
    {
      what: 'empty form takes everything, field keeps the path',
      value: 'rtsp://admin:s3cr%40t@192.168.1.64:554/Streaming/Channels/101', form: empty, field: 'main',
      want: { value: '/Streaming/Channels/101', ip: '192.168.1.64', port: '554', user: 'admin', pass: 's3cr@t' },
    },
    {
      what: 'query is kept, port from the main field',
      value: 'rtsp://u:p@10.0.0.5:8554/cam/realmonitor?channel=1&subtype=0', form: empty, field: 'main',
      want: { value: '/cam/realmonitor?channel=1&subtype=0', ip: '10.0.0.5', port: '8554', user: 'u', pass: 'p' },
    },
    {
      what: 'a different pair already typed: field left as typed',
      value: 'rtsp://admin:x@10.0.0.5/live', form: { ip: '10.0.0.5', port: '554', user: 'root', pass: 'y' }, field: 'main',
      want: { value: 'rtsp://admin:x@10.0.0.5/live', ip: '10.0.0.5', port: '554', user: 'root', pass: 'y' },
    },
    {
      what: 'another host: full address without credentials',
      value: 'rtsp://admin:x@10.0.0.9/live', form: { ip: '10.0.0.5', port: '554', user: '', pass: '' }, field: 'main',
      want: { value: 'rtsp://10.0.0.9/live', ip: '10.0.0.5', port: '554', user: 'admin', pass: 'x' },
    },
    {
      what: 'sub on its own port keeps the address, main port untouched',
      value: 'rtsp://10.0.0.5:8555/sub', form: { ip: '10.0.0.5', port: '554', user: '', pass: '' }, field: 'sub',
      want: { value: 'rtsp://10.0.0.5:8555/sub', ip: '10.0.0.5', port: '554', user: '', pass: '' },
    },
    {
      what: 'a plain path is not touched',
      value: '/Streaming/Channels/102', form: empty, field: 'sub',
      want: { value: '/Streaming/Channels/102', ...empty },
    },
  ];
  for (const c of cases) assert.deepEqual(splitStreamInput(c.value, c.form, c.field), c.want, c.what);
  assert.equal(parseRtsp('rtsp://h:99999/x'), null);
  assert.equal(parseRtsp('http://h/x'), null);
});

test('manual add: checks before sending', () => {
  assert.deepEqual(buildAddBody({ ip: ' ', port: '554' }), { error: 'manual.needIp', field: 'ip' });
  for (const port of ['0', '65536', '12a', '-1']) assert.equal(buildAddBody({ ip: '10.0.0.2', port }).error, 'manual.badPort', port);
  assert.deepEqual(buildAddBody({ ip: ' 10.0.0.2 ', port: '', user: 'admin', pass: 'p', name: ' Door ', main: '', sub: ' /s ' }).body,
    { ip: '10.0.0.2', port: 554, user: 'admin', pass: 'p', name: 'Door', sub: '/s' });
  assert.equal(buildAddBody({ ip: '10.0.0.2', main: '/' + 'x'.repeat(512) }).field, 'main');
});

test('manual add: a camera whose address another camera had is added with a note', () => {
  assert.equal(sameAddressNote({ name: 'cam-10-0-0-2' }), '');
  assert.equal(sameAddressNote({ name: 'cam-10-0-0-2-2', same_address: 'cam-10-0-0-2' }), '');
  const note = sameAddressNote({ name: 'cam-10-0-0-2-3', same_address: ['cam-10-0-0-2', 'cam-10-0-0-2-2'] });
  assert.match(note, /cam-10-0-0-2, cam-10-0-0-2-2/);
  assert.doesNotMatch(note, /manual\.sameAddress|\{names\}/);
});

test('camera edit: only what changed', () => {
  const cam = { name: 'cam-1', label: 'Door', ip: '10.0.0.2', port: 554, path: '/a', has_sub: true, sub_path: '/b' };
  const same = { label: 'Door', ip: '10.0.0.2', port: '554', main: '/a', sub: '/b', subOpen: true, user: '', pass: '' };
  const cases = [
    [{}, { error: 'camera.edit.nothing' }],
    [{ label: 'Gate ' }, { body: { label: 'Gate' } }],
    [{ port: '8554', sub: '/c' }, { body: { port: 8554, sub: '/c' } }],
    [{ port: '70000' }, { error: 'manual.badPort', field: 'port' }],
    [{ user: 'admin' }, { error: 'camera.edit.needPass', field: 'pass' }],
    [{ user: 'admin', pass: 'x' }, { body: { user: 'admin', pass: 'x' } }],
    [{ pass: 'x' }, { body: { pass: 'x' } }],
    [{ sub: '/c', subOpen: false }, { error: 'camera.edit.nothing' }],
    [{ sub: '' }, { error: 'camera.edit.nothing' }],
    [{ label: 'x'.repeat(65) }, { error: 'err.invalid_input', field: 'label' }],
  ];
  for (const [change, want] of cases) assert.deepEqual(buildPatch(cam, { ...same, ...change }), want, JSON.stringify(change));
});

// go2rtc's refusal of a viewer names the stream's media before the arrow and
// the viewer's after (the texts of go2rtc 1.9.14, MSE and WebRTC).
test('a codec refusal that names H.265 on the camera\'s side is told apart', () => {
  const cases = [
    ['mse: streams: codecs not matched: video:H265 => video:H264, audio:AAC', 'h265'],
    ['webrtc/offer: streams: codecs not matched: video:H265 => video:VP8, video:H264', 'h265'],
    ['mse: streams: codecs not matched: video:H265, audio:PCMA => video:H264, audio:AAC', 'h265'],
    // H.265 only on the viewer's side: the camera sends something else.
    ['mse: streams: codecs not matched: video:MJPEG => video:H264, video:H265', ''],
    ['mse: streams: dial tcp 127.0.0.1:554: connect: connection refused', ''],
    ['mse: streams: wrong user/pass', ''],
    [undefined, ''],
  ];
  for (const [value, want] of cases) assert.equal(codecFault(value), want, String(value));
});

test('the camera screen says H.265 while there is no picture, else the no-signal hint', () => {
  const cases = [
    // state, the player's fault, the host's video_codec → hint
    ['connecting', '', undefined, ''],
    ['nosignal', '', undefined, 'camera.noSignalHint'],
    ['error', '', 'H264', 'camera.noSignalHint'],
    ['nosignal', 'h265', undefined, 'camera.h265'],
    ['connecting', 'h265', 'H264', 'camera.h265'],
    ['connecting', '', 'H265', 'camera.h265'],
    ['nosignal', '', 'H265', 'camera.h265'],
    // A browser that plays H.265 shows the picture, and no hint.
    ['live', '', 'H265', ''],
  ];
  for (const [state, fault, codec, want] of cases) assert.equal(cameraHint(state, fault, codec), want, JSON.stringify([state, fault, codec]));
});

test('the detection dialog says when the clips go without the audio the camera sends', () => {
  const g711 = 'The camera sends G.711 audio, which the clips cannot hold: the clips are recorded without sound.';
  const ready = (extra) => ({ status: 'ready', reason: '', codec: 'avc1.640029', ...extra });
  const cases = [
    // clip_audio, clip_state → the lines' texts
    [true, ready({}), ['Ready']],
    [true, ready({ audio_lost: 'PCMA' }), ['Ready', g711]],
    [true, ready({ audio_lost: 'PCMU' }), ['Ready', g711]],
    [true, ready({ audio_lost: 'OPUS' }), ['Ready', 'The camera sends OPUS audio, which the clips cannot hold: the clips are recorded without sound.']],
    // Clip audio off: no sound is asked for, so nothing is missed.
    [false, ready({ audio_lost: 'PCMA' }), ['Ready']],
    [true, ready({ codec: 'hvc1.1.6.L93.B0', audio_lost: 'PCMA' }), ['Ready', 'The camera sends H.265; clips may not play in the browser.', g711]],
    [true, ready({ audio_lost: 7 }), ['Ready']],
  ];
  for (const [clipAudio, cs, want] of cases) {
    const got = clipLines({ clip: true, clip_audio: clipAudio, clip_state: cs });
    assert.deepEqual(got.map((l) => l.text), want, JSON.stringify([clipAudio, cs]));
  }
});

test('a typed address is complete only with an IPv4 host and a path', () => {
  const cases = [
    ['rtsp://u', false], ['rtsp://u:p@10.0.0', false], ['rtsp://u:p@10.0.0.5', false], ['rtsp://u:p@10.0.0.5:85', false],
    ['rtsp://u:p@10.0.0.5/', true], ['rtsp://10.0.0.5:8554/live?x=1', true], ['rtsp://cam.local/live', false], ['/Streaming/Channels/101', false],
  ];
  for (const [v, want] of cases) assert.equal(rtspComplete(v), want, v);
});

test('fit to screen counts the caption under each stage', () => {
  // The caption's height comes off every row before the 16:9 width is taken.
  assert.equal(tileWidth(4, 2, 1136, 700, 12, 260, 37), Math.floor(((700 - 12) / 2 - 37) * 16 / 9));
  const f = fitColumns(4, 1136, 700, 12, 260, 37);
  const rows = Math.ceil(4 / f.cols);
  assert.ok(rows * (f.width * 9 / 16 + 37) + (rows - 1) * 12 <= 700, JSON.stringify(f));
  // A phone with four cameras: fitted tiles would be too small, so the grid scrolls.
  assert.equal(fitColumns(4, 374, 640, 12, 260, 37), null);
  // Ten cameras on a wide window still fit, captions included.
  const t = fitColumns(10, 1800, 1000, 12, 260, 37);
  assert.ok(t && Math.ceil(10 / t.cols) * (t.width * 9 / 16 + 37) + (Math.ceil(10 / t.cols) - 1) * 12 <= 1000, JSON.stringify(t));
});

test('fit to screen', () => {
  // Ten cameras on a wide window fit without scrolling.
  const f = fitColumns(10, 1800, 1000, 12);
  assert.ok(f);
  assert.ok(Math.ceil(10 / f.cols) * (f.width * 9 / 16) + (Math.ceil(10 / f.cols) - 1) * 12 <= 1000 + 1);
  assert.ok(f.width >= 240);
  // Too little room: scrolling grid.
  assert.equal(fitColumns(16, 700, 500, 12), null);
  // One camera is capped at half the width when that is wide enough.
  assert.equal(fitColumns(1, 1200, 2000, 12).width, Math.floor((1200 - 12) / 2));
  // Narrow window: the cap is the whole width.
  assert.equal(tileWidth(1, 1, 400, 2000, 12), 400);
  // The chosen c is the largest within 90 % of the best.
  const g = fitColumns(4, 1600, 900, 12);
  const widths = [1, 2, 3, 4].map((c) => tileWidth(4, c, 1600, 900, 12));
  const best = Math.max(...widths);
  assert.equal(g.cols, Math.max(...[1, 2, 3, 4].filter((c) => widths[c - 1] >= 0.9 * best)));
});

test('snapshot file names', () => {
  const when = new Date(2026, 0, 5, 7, 8, 9);
  assert.equal(snapshotName('Двор: юг/север?', when), 'Двор_ юг_север__2026-01-05_07-08-09.png');
  assert.equal(snapshotName('  ', when), 'camera_2026-01-05_07-08-09.png');
  assert.equal(snapshotName('a<>|"*b\u0001', when), 'a_b__2026-01-05_07-08-09.png');
});

test('demo selection and stub states', () => {
  for (const [s, want] of [['?demo=4', 4], ['?demo=0', 0], ['?demo=32', 32], ['?demo=33', null], ['?demo=-1', null], ['?demo=2a', null], ['', null], ['?demo=', null]]) {
    assert.equal(demoCount(s), want, s);
  }
  assert.deepEqual([1, 5, 7, 10, 14, 35].map(demoState), ['live', 'nosignal', 'connecting', 'nosignal', 'connecting', 'nosignal']);
});

test('tiles sort by label with numeric collation', () => {
  const list = ['Cam 100', 'Cam 94', 'Cam 70', 'cam 70'].map((label, i) => ({ name: 'n' + i, label }));
  assert.deepEqual(sortCameras(list).map((c) => c.name), ['n2', 'n3', 'n1', 'n0']);
});

test('banner messages', () => {
  assert.deepEqual(computeBanner({ go2rtc: true }), { healthy: true, dot: false, messages: [] });
  const down = computeBanner({ go2rtc: false, hostDown: true });
  assert.equal(down.dot, true);
  assert.equal(down.messages.length, 1);
  const err = computeBanner(mapHealth({ go2rtc: false, go2rtcError: 'go2rtc не отвечает', go2rtc_state: 'not_answering', webrtc_busy: true, webrtc_port: 8555 }));
  assert.equal(err.messages[0], 'The video service is running but does not answer.');
  assert.ok(err.messages[1].includes('8555'));
  assert.equal(computeBanner({ go2rtc: true, dataTemp: true }).dot, true);
});

test('go2rtc\'s state is a sentence in the page\'s language on the banner and the status screen, never the host\'s text', async () => {
  const HOST = 'go2rtc не найден: /opt/korvane/bin/go2rtc';
  const cases = [
    // go2rtc_state, go2rtc_restart_in → the banner's key, the status screen's key (with {n})
    ['missing', undefined, 'go2rtc.missing', 'go2rtc.missing'],
    ['too_old', undefined, 'go2rtc.too_old', 'go2rtc.too_old'],
    ['port_busy', undefined, 'go2rtc.port_busy', 'go2rtc.port_busy'],
    ['start_failed', undefined, 'go2rtc.start_failed', 'go2rtc.start_failed'],
    ['not_answering', undefined, 'go2rtc.not_answering', 'go2rtc.not_answering'],
    // The banner is announced on every change: it leaves the seconds to the status screen.
    ['restarting', 17, 'go2rtc.restarting', 'go2rtc.restartIn'],
    ['restarting', 0, 'go2rtc.restartNow', 'go2rtc.restartNow'],
    ['restarting', undefined, 'go2rtc.restarting', 'go2rtc.restarting'],
    ['restarting', -3, 'go2rtc.restarting', 'go2rtc.restarting'],
    // An older host without a state, and a state this page does not know.
    [undefined, undefined, 'banner.go2rtc', ''],
    ['on_fire', 5, 'banner.go2rtc', ''],
  ];
  try {
    for (const lang of ['en', 'ru', 'de', 'es', 'fr', 'pt']) {
      I.setLang(await I.ensureLang(lang));
      const dict = (await import(`../../ui/i18n/${lang}.js`)).default;
      for (const [state, n, bannerKey, statusKey] of cases) {
        const h = mapHealth({ go2rtc: false, go2rtcError: HOST, go2rtc_state: state, go2rtc_restart_in: n });
        const b = computeBanner(h);
        assert.deepEqual(b.messages, [dict[bannerKey]], `${lang} ${state} ${n}: banner`);
        assert.equal(I.go2rtcText(h.go2rtcState, h.go2rtcRestartIn), statusKey ? dict[statusKey].replace('{n}', String(n)) : '', `${lang} ${state} ${n}: status`);
      }
      // go2rtc alive: no sentence, whatever else the reply says.
      assert.deepEqual(computeBanner(mapHealth({ go2rtc: true, go2rtcError: HOST, go2rtc_state: 'missing' })).messages, []);
    }
  } finally {
    I.setLang('en');
  }
});

test('locations: homes with computers, the own home by name, sorted; selection rules', async () => {
  const L = await import('../../ui/screens/locations.js');
  const sites = [
    { id: 's1', name: 'Éclair', computers: [{ id: 'h1', name: 'PC', online: true, cameras: [{ id: 'c1', label: 'Cam 100', status: 'online' }, { id: 'c2', label: 'Cam 94', status: 'offline' }] }] },
    { id: 's2', name: ' дача ', computers: [{ id: 'h2', name: 'Laptop', online: false, cameras: [] }] },
    { id: 's3', name: 'Empty', computers: [] },
  ];
  const locs = L.buildLocations(sites, { siteName: 'Дача', selfName: 'This computer' });
  // Russian collation puts Cyrillic names before Latin ones.
  assert.deepEqual(locs.map((l) => [l.key, l.own]), [['site:s2', true], ['site:s1', false]], 'home without computers dropped; own home matched trimmed, any case');
  const other = L.buildLocations(sites, { siteName: 'Flat', selfName: 'This computer' });
  assert.deepEqual(other.map((l) => l.key), ['site:s2', 'site:s1', 'own']);
  assert.equal(other.find((l) => l.key === 'own').name, 'Flat');
  assert.deepEqual(L.buildLocations(sites, { web: true }).map((l) => l.key), ['site:s1'], 'web: only homes with cameras');
  assert.equal(L.locationCount(locs[0], 3), 3);
  assert.equal(L.locationCount(locs[1], 3), 2);

  let sel = new Set();
  sel = L.toggleSelection(sel, 'site:s1');
  assert.deepEqual([...sel], ['site:s1']);
  sel = L.toggleSelection(sel, 'site:s1');
  assert.equal(sel.size, 0, 'clearing the last location means all');
  sel = L.toggleSelection(new Set(['site:s1', 'site:s2']), 'all');
  assert.equal(sel.size, 0);
  assert.deepEqual([...L.pruneSelection(new Set(['site:s1', 'site:gone']), locs)], ['site:s1']);
  const tt = (k, v) => (k === 'cameras.all' ? 'ALL' : `N=${v.n}`);
  assert.equal(L.selectionLabel(new Set(), locs, tt), 'ALL');
  assert.equal(L.selectionLabel(new Set(['site:s1', 'site:s2']), locs, tt), ' дача , Éclair');
  assert.equal(L.selectionLabel(new Set(['a', 'b', 'c']), [{ key: 'a', name: 'A' }, { key: 'b', name: 'B' }, { key: 'c', name: 'C' }], tt), 'N=3');

  // Sections: headings only with more than one; own and remote sorted together by label.
  const own = [{ name: 'cam-1', label: 'Cam 70' }];
  const secs = L.buildSections(locs, new Set(), own);
  assert.deepEqual(secs.map((s) => s.title), [' дача ', 'Éclair']);
  assert.deepEqual(secs[1].items.map((i) => i.camera.label), ['Cam 94', 'Cam 100']);
  const one = L.buildSections(locs, new Set(['site:s2']), own);
  assert.equal(one.length, 1);
  assert.equal(one[0].title, null);
  assert.deepEqual(one[0].items.map((i) => i.kind), ['own']);
  assert.deepEqual(L.buildSections([], new Set(), own)[0].items.length, 1);
  assert.equal(L.remoteOnline({ hostOnline: true, status: 'online' }), true);
  assert.equal(L.remoteOnline({ hostOnline: false, status: 'online' }), false);
});

test('the update banner shows for a newer release or a step under way', async () => {
  const { bannerShown } = await import('../../ui/updater.js');
  const cases = [
    [null, false],
    [{ enabled: false, available: true, state: 'idle' }, false],
    [{ enabled: true, available: false, state: 'idle' }, false],
    [{ enabled: true, available: true, state: 'idle' }, true],
    [{ enabled: true, available: false, state: 'checking' }, true],
    [{ enabled: true, available: false, state: 'launching' }, true],
    [{ enabled: true, available: false, state: 'error' }, false],
  ];
  for (const [s, want] of cases) assert.equal(bannerShown(s), want, JSON.stringify(s));
});

test('the update line never says "latest" before a check succeeded', async () => {
  const { updateStateText } = await import('../../ui/screens/status.js');
  const { t } = await import('../../ui/i18n/index.js');
  const cases = [
    [{ state: 'idle', current: '1.0.0', latest: '', available: false }, 'update.notChecked'],
    [{ state: 'idle', current: '1.0.0', latest: '1.0.0', available: false }, 'update.upToDate'],
    [{ state: 'idle', current: '1.0.0', latest: '1.1.0', available: true }, 'update.available'],
  ];
  for (const [u, key] of cases) assert.equal(updateStateText(u), t(key, { version: u.latest }), JSON.stringify(u));
  assert.notEqual(t('update.notChecked'), t('update.upToDate'));
});

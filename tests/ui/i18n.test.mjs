// Dictionaries: the same keys and placeholders in every language, every key
// the code uses present, and the lookup rules.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const i18n = await import(path.join(UI, 'i18n/index.js'));
const LANGS = ['en', 'ru', 'de', 'es', 'fr', 'pt'];
const dicts = {};
for (const l of LANGS) dicts[l] = (await import(path.join(UI, 'i18n', l + '.js'))).default;
const en = dicts.en;

const placeholders = (s) => [...String(s).matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort().join(',');

test('every language has exactly the keys of English with the same placeholders', () => {
  const keys = Object.keys(en).sort();
  for (const l of LANGS) {
    const d = dicts[l];
    const lk = Object.keys(d).sort();
    assert.deepEqual(lk.filter((k) => !(k in en)), [], `${l}: keys unknown to English`);
    assert.deepEqual(keys.filter((k) => !(k in d)), [], `${l}: keys missing`);
    for (const k of keys) {
      assert.equal(typeof d[k], 'string', `${l} ${k}`);
      assert.ok(d[k].trim(), `${l} ${k} is empty`);
      assert.equal(placeholders(d[k]), placeholders(en[k]), `${l} ${k}: placeholders differ`);
    }
  }
});

test('the dictionary keeps the quoted English texts', () => {
  assert.equal(en['err.generic'], 'Something went wrong. Please try again.');
  assert.equal(en['err.duplicate'], 'This stream is already added as another camera.');
  assert.equal(en['err.session_required'], 'Open Korvane again from the application menu or the tray.');
  assert.ok(en['err.limit'].startsWith('Limit reached: snapshot detection runs on at most 16 cameras.'));
  // The host's own words for a site address it does not know, which the page never shows.
  assert.equal(dicts.ru['err.site_unknown'], 'Адрес сайта неизвестен: откройте сайт в браузере вручную.');
});

function jsFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { if (e.name !== 'vendor' && e.name !== 'i18n') out.push(...jsFiles(p)); } else if (e.name.endsWith('.js')) out.push(p);
  }
  return out;
}

test('every dictionary key the code names exists', () => {
  const groups = [...new Set(Object.keys(en).map((k) => k.split('.')[0]))].join('|');
  // Direct calls t('k'), tIn(x, 'k'), and key literals handed around ('manual.needIp').
  const call = /\b(?:t|en)\(\s*'([^']+)'/g;
  const callIn = /\btIn\([^,]+,\s*'([^']+)'/g;
  const literal = new RegExp(`'((?:${groups})\\.[A-Za-z0-9_.]+)'`, 'g');
  const missing = [];
  let seen = 0;
  for (const f of jsFiles(UI)) {
    const src = fs.readFileSync(f, 'utf8');
    for (const re of [call, callIn, literal]) {
      for (const m of src.matchAll(re)) {
        seen++;
        if (!(m[1] in en)) missing.push(path.relative(UI, f) + ': ' + m[1]);
      }
    }
  }
  assert.ok(seen > 100, 'the scan found the calls');
  assert.deepEqual([...new Set(missing)], []);
});

test('lookup falls back to English, then to the key; unknown placeholders stay', () => {
  i18n.registerDict('fr', { 'common.back': 'Retour' });
  i18n.setLang('fr');
  try {
    assert.equal(i18n.t('common.back'), 'Retour');
    assert.equal(i18n.t('common.retry'), en['common.retry']);
    assert.equal(i18n.t('no.such.key'), 'no.such.key');
    assert.equal(i18n.t('onb.foundMany'), en['onb.foundMany']); // {n} left in place
    assert.ok(i18n.t('onb.foundMany').includes('{n}'));
    assert.ok(i18n.t('onb.foundMany', { n: 3 }).includes('3'));
    assert.equal(i18n.setLang('xx'), 'en');
  } finally {
    i18n.registerDict('fr', dicts.fr);
    i18n.setLang('en');
  }
});

test('language tags normalise to the six codes', () => {
  const cases = [['ru-RU', 'ru'], ['pt_BR', 'pt'], ['ES', 'es'], ['de', 'de'], ['it', ''], ['', ''], [null, ''], ['xx-ru', '']];
  for (const [tag, want] of cases) assert.equal(i18n.normLang(tag), want, String(tag));
  assert.equal(i18n.detectLang(['it-IT', 'fr-CA', 'en']), 'fr');
  assert.equal(i18n.detectLang(['it-IT']), 'en');
});

test('the stored choice reads back normalised; storage failures mean no choice', () => {
  const store = new Map();
  const fake = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) };
  globalThis.localStorage = fake;
  try {
    store.set('korvane.lang', 'pt-BR');
    assert.equal(i18n.getStoredLang(), 'pt');
    store.set('korvane.lang', 'xx');
    assert.equal(i18n.getStoredLang(), '');
    assert.equal(i18n.setStoredLang('zz'), false);
    assert.equal(i18n.setStoredLang('DE'), true);
    assert.equal(store.get('korvane.lang'), 'de');
    assert.equal(i18n.resolveLang('ru'), 'de', 'a stored choice wins over the hint');
    store.delete('korvane.lang');
    assert.equal(i18n.resolveLang('ru-RU'), 'ru');
    globalThis.localStorage = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
    assert.equal(i18n.getStoredLang(), '');
    assert.equal(i18n.setStoredLang('ru'), false);
  } finally {
    delete globalThis.localStorage;
  }
});

test('codeText maps host codes to dictionary texts', () => {
  i18n.setLang('en');
  const cases = [
    ['', undefined, en['err.generic']],
    ['DATA_UNAVAILABLE', 0, en['err.dataUnavailable']],
    ['RATE_LIMITED', 120, en['err.rate_limited'].replace('{min}', '2')],
    ['RATE_LIMITED', 61, en['err.rate_limited'].replace('{min}', '2')],
    ['RATE_LIMITED', 5, en['err.rate_limited'].replace('{min}', '1')],
    ['RATE_LIMITED', 0, en['account.err.rateLimited']],
    ['CAMERA_BUSY', 0, en['err.camera_busy']],
    ['auth_failed', 0, en['err.auth_failed']],
    ['CLIPS_DIR_ACL', 0, en['err.generic']],
    ['SOMETHING_NEW', 0, en['err.generic']],
  ];
  for (const [code, wait, want] of cases) assert.equal(i18n.codeText(code, wait), want, code);
  assert.equal(i18n.accountWarningText({ warning_code: 'CAMERA_BUSY,auth_failed' }), en['err.camera_busy'] + ' ' + en['err.auth_failed']);
  assert.equal(i18n.accountWarningText({}), en['err.generic']);
});

test('the other languages: 37 codes in code order, two written right to left', () => {
  const codes = i18n.OTHER_LANGS.map((l) => l.code);
  assert.equal(codes.length, 37);
  assert.deepEqual(codes, [...codes].sort());
  assert.deepEqual(i18n.OTHER_LANGS.filter((l) => l.rtl).map((l) => l.code), ['ar', 'he']);
  assert.equal(i18n.otherLang('cnr').name, 'Crnogorski');
  assert.equal(i18n.otherLang('en'), null);
});

// What the account screen shows for each account view, and how it treats a
// refused call.
import test from 'node:test';
import assert from 'node:assert/strict';
import { accountModel, withoutScheme, countdownText, msLeft, failureAction, passwordErrorText, offlineHosts } from '../../ui/screens/account.js';
import { ApiError } from '../../ui/api.js';
import { setLang } from '../../ui/i18n/index.js';
import en from '../../ui/i18n/en.js';

setLang('en');

test('account views → what the screen shows', () => {
  const cases = [
    [null, { kind: 'loading' }],
    [{}, { kind: 'loading' }],
    [{ state: 'pairing', user_code: 'ABCD-1234', verification_uri: 'https://korvane.example/pair', expires_at: '2026-12-15T16:10:00Z' },
      { kind: 'pairing', code: 'ABCD-1234', site: 'korvane.example/pair', expiresAt: '2026-12-15T16:10:00Z' }],
    // An address the host refused to show: the screen falls back to its own hint.
    [{ state: 'pairing', user_code: 'X' }, { kind: 'pairing', code: 'X', site: '', expiresAt: '' }],
    [{ state: 'linked', email_masked: 'a***@b.c', site_name: 'Дом', host_name: 'PC', can_view: true },
      { kind: 'linked', email: 'a***@b.c', home: 'Дом', host: 'PC', canView: true, warning: '' }],
    [{ state: 'linked', can_view: 'yes', warning: 'облако: текст хоста', warning_code: 'UNPAIR_CLOUD_FAILED,UNPAIR_FILE_FAILED' },
      { kind: 'linked', email: '', home: '', host: '', canView: false, warning: en['err.unpair_cloud_failed'] + ' ' + en['err.unpair_file_failed'] }],
    [{ state: 'none' }, { kind: 'signin', revoked: false, button: 'account.signIn', error: '', password: false }],
    [{ state: 'none', error: 'Время кода истекло.', code: 'PAIRING_EXPIRED' },
      { kind: 'signin', revoked: false, button: 'account.newCode', error: en['err.pairing_expired'], password: false }],
    [{ state: 'none', error: 'Данные прежней установки не читаются.', code: 'DATA_LOST' },
      { kind: 'signin', revoked: false, button: 'account.signIn', error: en['err.data_lost'], password: false }],
    // A code is shown only with its reason.
    [{ state: 'none', code: 'PAIRING_EXPIRED' }, { kind: 'signin', revoked: false, button: 'account.signIn', error: '', password: false }],
    [{ state: 'revoked' }, { kind: 'signin', revoked: true, button: 'account.signInAgain', error: '', password: false }],
    [{ state: 'revoked', error: 'код истёк', code: 'PAIRING_EXPIRED' }, { kind: 'signin', revoked: true, button: 'account.newCode', error: en['err.pairing_expired'], password: false }],
    [{ state: 'unavailable', error: 'Хранилище секретов недоступно', code: 'SECRET_STORE_UNAVAILABLE' },
      { kind: 'unavailable', reason: en['err.secret_store_unavailable'] }],
    [{ state: 'unavailable', error: 'что-то', code: 'NEW_REASON' }, { kind: 'unavailable', reason: en['err.generic'] }],
    [{ state: 'none', password_login: true }, { kind: 'signin', revoked: false, button: 'account.signIn', error: '', password: true }],
    [{ state: 'enrolling', step: 'choose_site' },
      { kind: 'enrolling', step: 'choose_site', sites: [], verified: false, suggested: '', candidate: '', email: '', error: '' }],
    [{ state: 'enrolling', step: 'waiting_email', sites: [{ id: 's', name: 'Дом', hosts: [] }], email_verified: true,
      suggested_host_name: 'PC', replace_candidate_host_id: 'h1', email_masked: 'a***@b.c', error: 'почта', code: 'EMAIL_NOT_CONFIRMED' },
      { kind: 'enrolling', step: 'waiting_email', sites: [{ id: 's', name: 'Дом', hosts: [] }], verified: true, suggested: 'PC',
        candidate: 'h1', email: 'a***@b.c', error: en['err.email_not_confirmed'] }],
  ];
  for (const [st, want] of cases) {
    const got = accountModel(st);
    assert.deepEqual(got, want, JSON.stringify(st));
    for (const hostText of [st?.error, st?.warning].filter(Boolean)) assert.ok(!JSON.stringify(got).includes(hostText), 'no host text reaches the screen');
  }
});

test('address without its scheme', () => {
  const cases = [
    ['https://korvane.example/pair', 'korvane.example/pair'],
    ['http://127.0.0.1:4000/pair?x=1', '127.0.0.1:4000/pair?x=1'],
    ['HTTPS://Site.example', 'Site.example'],
    ['korvane.example/pair', 'korvane.example/pair'],
    ['', ''],
    [undefined, ''],
  ];
  for (const [uri, want] of cases) assert.equal(withoutScheme(uri), want, String(uri));
});

test('countdown to the code’s expiry', () => {
  const now = Date.parse('2026-12-15T16:00:00Z');
  const cases = [
    ['2026-12-15T16:10:00Z', 600000], ['2026-12-15T15:59:59Z', -1000], ['', null], ['soon', null],
  ];
  for (const [at, want] of cases) assert.equal(msLeft(at, now), want, at);
  const texts = [[600, '10:00'], [59, '0:59'], [61, '1:01'], [0, '0:00'], [-5, '0:00'], [NaN, '0:00'], [3599.9, '59:59']];
  for (const [s, want] of texts) assert.equal(countdownText(s), want, String(s));
});

test('refused calls: update after 426, state re-read after 409, own texts', () => {
  const cases = [
    [new ApiError(426, en['err.app_version_unsupported'], 'APP_VERSION_UNSUPPORTED'), { update: true, refresh: false }],
    [new ApiError(426, 'x', 'OTHER'), { update: false, refresh: false }],
    [new ApiError(409, en['err.already_linked'], 'ALREADY_LINKED'), { update: false, refresh: true }],
    [new ApiError(409, en['err.not_pairing'], 'NOT_PAIRING'), { update: false, refresh: true }],
    [new ApiError(429, en['err.rate_limited'].replace('{min}', '3'), 'RATE_LIMITED', null, 150), { update: false, refresh: false }],
    [new ApiError(0, en['err.network']), { update: false, refresh: false }],
  ];
  for (const [e, want] of cases) {
    const f = failureAction(e);
    assert.deepEqual({ update: f.update, refresh: f.refresh }, want, `${e.status} ${e.code}`);
    assert.equal(f.text, e.message);
  }
  assert.equal(failureAction(undefined).text, en['err.generic']);
});

test('password and enrollment failures → the screen’s texts', () => {
  const cases = [
    [new ApiError(401, 'x', 'INVALID_CREDENTIALS'), en['account.err.invalidCreds']],
    [new ApiError(429, 'x', 'RATE_LIMITED', { retry_after: 120 }, 120), en['account.err.rateLimitedIn'].replace('{min}', '2')],
    [new ApiError(429, 'x', 'RATE_LIMITED'), en['account.err.rateLimited']],
    [new ApiError(409, 'x', 'USER_EXISTS'), en['account.err.userExists']],
    [new ApiError(409, 'x', 'HOST_LIMIT'), en['account.err.hostLimit']],
    [new ApiError(409, 'x', 'LOGIN_BUSY'), en['err.login_busy']],
    [new ApiError(502, 'облако', 'SOMETHING_NEW'), en['err.generic']],
  ];
  for (const [e, want] of cases) assert.equal(passwordErrorText(e), want, e.code);
});

test('replacement choices: every offline computer of all homes', () => {
  const sites = [
    { name: 'A', hosts: [{ id: '1', online: true }, { id: '2', online: false }] },
    { name: 'B', hosts: [{ id: '3' }] },
    { name: 'C' },
  ];
  assert.deepEqual(offlineHosts(sites).map((h) => [h.id, h.site]), [['2', 'A'], ['3', 'B']]);
});

// Screenshots of every screen of the interface at a desktop and a phone size
// in English, Russian and German, into <build>/artifacts/ui/, for a person to
// look at. Each shot also checks that nothing runs past the window sideways,
// that no text overlaps other text, and, on the phone, that every control is
// at least 44 × 44 px.
import test from 'node:test';
import assert from 'node:assert/strict';
import { SIZES, launch, layoutFaults, missingBrowser, screenshot } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
test.before(async () => { if (!why) browser = await launch(); });
test.after(async () => { await browser?.close(); });

const LANGS = ['en', 'ru', 'de'];
const CAMS = [
  { name: 'cam-192-168-1-64', label: 'Гараж', ip: '192.168.1.64', port: 554, path: '/Streaming/Channels/101', has_sub: true, sub_path: '/Streaming/Channels/102' },
  { name: 'cam-192-168-1-65', label: 'Калитка у задней двери за сараем и гаражом', ip: '192.168.1.65', port: 554, path: '/live', has_sub: false, sub_path: '' },
  { name: 'cam-192-168-1-66', label: 'Двор', ip: '192.168.1.66', port: 8554, path: '/stream1', has_sub: false, sub_path: '' },
  { name: 'cam-192-168-1-67', label: 'Крыльцо', ip: '192.168.1.67', port: 554, path: '/stream1', has_sub: false, sub_path: '' },
];

async function open(stub, size, lang, hash = '', modes) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: size.width, height: size.height });
  await page.addInitScript(([l, m]) => {
    if (l && !sessionStorage.getItem('krv-init')) { localStorage.setItem('korvane.lang', l); sessionStorage.setItem('krv-init', '1'); }
    if (m) window.__fakeModes = m;
  }, [lang, modes]);
  await page.goto(stub.url + hash);
  return page;
}

async function shot(page, name) {
  await page.waitForTimeout(250);
  const wide = await page.evaluate(() => document.scrollingElement.scrollWidth > innerWidth + 1);
  assert.equal(wide, false, name + ': the page runs past the window sideways');
  await screenshot(page, name + '.png');
  const phone = page.viewportSize().width < 600;
  assert.deepEqual(await layoutFaults(page, { targets: phone }), [], name);
}

test('phone: the seven navigation entries in every language, signed in or not', { skip: why }, async () => {
  const phone = SIZES.find((s) => s.name === 'phone');
  const stub = await startHostStub({ cameras: CAMS, consent: 'granted' });
  try {
    for (const lang of ['en', 'ru', 'es', 'pt', 'fr', 'de']) {
      for (const account of [{ state: 'none' }, { state: 'linked', email_masked: 'u***@example.com', site_name: 'Дом', host_name: 'ПК', can_view: true }]) {
        stub.state.account = account;
        const page = await open(stub, phone, lang, '#/status');
        try {
          await page.waitForSelector('.status-rows dt');
          await page.waitForFunction(() => [...document.querySelectorAll('#nav a')].filter((a) => !a.hidden).length === 6);
          assert.deepEqual(await layoutFaults(page, { targets: true }), [], `${lang} ${account.state}`);
        } finally {
          await page.close();
        }
      }
    }
  } finally {
    await stub.close();
  }
});

test('phone: whatever banner shows, in every language, no target is under 44 px and the screen lies between the banners', { skip: why }, async () => {
  const phone = SIZES.find((s) => s.name === 'phone');
  const stub = await startHostStub({ cameras: CAMS, consent: 'granted' });
  const update = { enabled: true, state: 'idle', available: true, current: '0.5.1', latest: '0.6.0', notes_url: 'https://korvane.example/notes' };
  // go2rtc's longest state with both notes, then the host down (the shortest banner).
  Object.assign(stub.state.health, { go2rtc: false, go2rtc_state: 'too_old', go2rtcError: 'go2rtc слишком старый: 1.9.10', service: true, is_owner: true, owner_name: 'anna', webrtc_busy: true, webrtc_port: 8555, data_temporarily_unavailable: true });
  try {
    for (const lang of ['en', 'ru', 'es', 'pt', 'fr', 'de']) {
      const page = await browser.newPage();
      try {
        await page.setViewportSize(phone);
        await page.addInitScript((l) => { localStorage.setItem('korvane.lang', l); }, lang);
        await page.route('**/api/update', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(update) }));
        await page.goto(stub.url + '#/status');
        await page.waitForSelector('.update-banner:not([hidden])');
        let was = '';
        for (const kind of ['long', 'down']) {
          if (kind === 'down') {
            await page.route('**/api/health', (r) => r.abort());
            await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
          }
          was = await (await page.waitForFunction((w) => { const b = document.getElementById('banner'); return !b.hidden && b.textContent && b.textContent !== w && b.textContent; }, was)).jsonValue();
          await page.waitForTimeout(100);
          const tag = `banner-${kind}-${lang}-phone`;
          assert.deepEqual(await layoutFaults(page, { targets: true }), [], tag);
          const g = await page.evaluate(() => {
            const top = document.getElementById('banner').getBoundingClientRect().bottom;
            const h1 = document.querySelector('.screen h1').getBoundingClientRect().top;
            // The last control at the end of the page stays above the update banner.
            document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;
            const last = [...document.querySelectorAll('.screen input, .screen button')].at(-1).getBoundingClientRect().bottom;
            return { top, h1, last, bottom: document.querySelector('.update-banner').getBoundingClientRect().top };
          });
          assert.ok(g.h1 >= g.top && g.last <= g.bottom, `${tag}: ${JSON.stringify(g)}`);
          if (lang === 'ru' || lang === 'de') await screenshot(page, tag + '.png');
          await page.evaluate(() => { document.scrollingElement.scrollTop = 0; });
        }
      } finally {
        await page.close();
      }
    }
  } finally {
    await stub.close();
  }
});

for (const size of SIZES) {
  test(`${size.name}: first-run language screens`, { skip: why }, async () => {
    // These speak English until a language is chosen.
    const stub = await startHostStub({ cameras: [], consent: 'none' });
    const page = await open(stub, size, '');
    try {
      await page.waitForSelector('.lang-choice');
      await shot(page, `welcome-lang-${size.name}`);
      await page.click('.lang-other-link');
      await page.waitForSelector('.lang-other');
      await shot(page, `welcome-other-${size.name}`);
      await page.click('.lang-other[lang="uk"]');
      await page.waitForSelector('.gate .btn.primary');
      await shot(page, `welcome-soon-${size.name}`);
    } finally {
      await page.close();
      await stub.close();
    }
  });

  test(`${size.name}: the dark scheme`, { skip: why }, async () => {
    // Links and primary buttons on the first-run add screen and the registration form.
    const stub = await startHostStub({ cameras: [], consent: 'granted' });
    const page = await open(stub, size, 'en', '#/add');
    try {
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForSelector('.screen-add .lead-link');
      await shot(page, `dark-add-${size.name}`);
      stub.state.account = { state: 'none', password_login: true };
      await page.evaluate(() => { location.hash = '#/account'; document.dispatchEvent(new Event('visibilitychange')); });
      await page.waitForSelector('form.account-password .account-consent');
      await shot(page, `dark-account-${size.name}`);
    } finally {
      await page.close();
      await stub.close();
    }
  });

  for (const lang of LANGS) {
    test(`${size.name} ${lang}: every screen`, { skip: why }, async () => {
      const tag = `${lang}-${size.name}`;
      // The statistics question.
      let stub = await startHostStub({ cameras: CAMS, consent: 'none' });
      let page = await open(stub, size, lang);
      try {
        await page.waitForSelector('.stats-form');
        await shot(page, `stats-${tag}`);
      } finally {
        await page.close();
        await stub.close();
      }

      stub = await startHostStub({ cameras: CAMS, consent: 'granted' });
      page = await open(stub, size, lang);
      try {
        await page.waitForSelector('.tile .player[data-state="live"]', { timeout: 10000 });
        await page.waitForTimeout(400);
        await shot(page, `cameras-${tag}`);
        await page.goto(stub.url + '#/camera/cam-192-168-1-64');
        await page.waitForSelector('.player-full[data-state="live"]', { timeout: 10000 });
        await shot(page, `camera-${tag}`);
        await page.click('.player-tools .icon-btn:has-text("✎")');
        await page.waitForSelector('.dialog[role=dialog]');
        await shot(page, `camera-edit-${tag}`);
        await page.keyboard.press('Escape');
        await page.click('.player-tools .icon-btn.danger');
        await page.waitForSelector('.dialog[role=alertdialog]');
        await shot(page, `camera-delete-${tag}`);
        await page.keyboard.press('Escape');
        await page.click('a[data-nav="add"]');
        await page.waitForSelector('.screen-add h1');
        await shot(page, `add-${tag}`);
        await page.goto(stub.url + '#/add/manual');
        await page.waitForSelector('.manual-form');
        await page.click('.advanced summary');
        await shot(page, `manual-${tag}`);
        await page.click('a[data-nav="status"]');
        await page.waitForSelector('.status-rows dt');
        await page.waitForTimeout(300);
        await shot(page, `status-${tag}`);
        // The account screen draws what the shell read last; a shown page reads again.
        const reread = async () => {
          const read = page.waitForResponse((r) => r.url().endsWith('/api/account'));
          await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
          await read;
          await page.waitForTimeout(100);
        };
        stub.state.account = { state: 'pairing', user_code: 'WDJB-MJHT', verification_uri: 'https://korvane.example/pair', expires_at: new Date(Date.now() + 600000).toISOString(), can_view: false };
        await reread();
        await page.evaluate(() => { location.hash = '#/account'; });
        await page.waitForSelector('.account-body[data-state="pairing"]');
        await shot(page, `account-pairing-${tag}`);
        await page.evaluate(() => { location.hash = '#/status'; });
        stub.state.account = { state: 'linked', email_masked: 'u***@example.com', site_name: 'Дом', host_name: 'Рабочий компьютер', can_view: true, warning: 'x', warning_code: 'UNPAIR_CLOUD_FAILED' };
        await reread();
        await page.evaluate(() => { location.hash = '#/account'; });
        await page.waitForSelector('.account-body[data-state="linked"]');
        await shot(page, `account-linked-${tag}`);
        // The e-mail and password form, in its registration and its sign-in mode.
        stub.state.account = { state: 'none', password_login: true };
        await reread();
        await page.evaluate(() => { location.hash = '#/account'; });
        await page.waitForSelector('.account-body[data-state="signin"] form.account-password .account-consent');
        await shot(page, `account-register-${tag}`);
        await page.click('form.account-password .account-actions .btn.link');
        await page.waitForSelector('form.account-password .account-links');
        await shot(page, `account-password-${tag}`);
        await page.evaluate(() => { location.hash = '#/status'; });
        stub.state.account = { state: 'none' };
        await reread();
        await page.click('a[data-nav="status"]');
        await page.waitForSelector('.status-rows dt');
        await page.selectOption('select.lang-switch', '__other');
        await page.waitForSelector('.dialog[role=dialog]');
        await shot(page, `lang-dialog-${tag}`);
        await page.keyboard.press('Escape');
        stub.state.sessionLost = true;
        await page.click('a[data-nav="cameras"]');
        await page.waitForSelector('.session-lost', { timeout: 8000 });
        await shot(page, `session-lost-${tag}`);
      } finally {
        await page.close();
        await stub.close();
      }

      // No picture: the hint under the player; no cameras: the empty screen.
      stub = await startHostStub({ cameras: CAMS.slice(0, 1), consent: 'granted' });
      page = await open(stub, size, lang, '#/camera/cam-192-168-1-64', []);
      try {
        await page.waitForSelector('.camera-hint:not([hidden])', { timeout: 15000 });
        await shot(page, `camera-nosignal-${tag}`);
        stub.state.cameras = [];
        await page.goto(stub.url + '#/cameras');
        await page.waitForSelector('.empty .btn');
        await shot(page, `cameras-empty-${tag}`);
        // The add screen of a first run, with its two ways out.
        await page.goto(stub.url + '#/add');
        await page.waitForSelector('.screen-add .lead');
        await shot(page, `add-first-${tag}`);
      } finally {
        await page.close();
        await stub.close();
      }

      // The owner screen of the service.
      stub = await startHostStub({ cameras: CAMS, consent: 'granted' });
      Object.assign(stub.state.health, { service: true, is_owner: false, owner_name: 'alice', owner_unknown: false, reset_owner_hint: 'korvane-host service reset-owner' });
      page = await open(stub, size, lang);
      try {
        await page.waitForSelector('.owner-screen h1');
        await shot(page, `owner-${tag}`);
      } finally {
        await page.close();
        await stub.close();
      }
    });
  }
}

// The interface as a person meets it, at a desktop and a phone size, against
// the host stub: first-run screens that scroll, typed stream addresses,
// keyboard and dialogs, fit to screen, toasts over the first-run screens,
// status rows with the host down, capabilities, and smaller details.
import test from 'node:test';
import assert from 'node:assert/strict';
import { SIZES, launch, missingBrowser } from './lib/browser.mjs';
import { startHostStub } from './lib/ui_hoststub.mjs';

const why = missingBrowser() || false;
let browser;
test.before(async () => { if (!why) browser = await launch(); });
test.after(async () => { await browser?.close(); });

const cam = (i, extra = {}) => ({ name: 'cam-10-0-0-' + i, label: 'Камера ' + i, ip: '10.0.0.' + i, port: 554, path: '/live', has_sub: false, sub_path: '', ...extra });

async function open(stub, size, { lang = 'en', hash = '', modes, before } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: size.width, height: size.height });
  await page.addInitScript(([l, m]) => {
    if (l && !sessionStorage.getItem('krv-init')) { localStorage.setItem('korvane.lang', l); sessionStorage.setItem('krv-init', '1'); }
    if (m) window.__fakeModes = m;
  }, [lang, modes]);
  if (before) await before(page);
  await page.goto(stub.url + hash);
  return page;
}

async function withStub(opts, fn) {
  const stub = await startHostStub(opts);
  try {
    await fn(stub);
  } finally {
    await stub.close();
  }
}

// Where the focus is: inside the selector's element or not, and what it is.
const focusIn = (page, sel) => page.evaluate((s) => {
  const a = document.activeElement;
  return { inside: Boolean(document.querySelector(s)?.contains(a)), tag: a ? a.tagName : '', text: (a?.textContent || '').trim().slice(0, 40) };
}, sel);

async function tabWalk(page, sel, steps = 45) {
  for (const shift of [false, true]) {
    for (let i = 0; i < steps; i++) {
      await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
      const f = await focusIn(page, sel);
      assert.ok(f.inside, `${shift ? 'Shift+Tab' : 'Tab'} #${i + 1} left ${sel}: ${f.tag} "${f.text}"`);
      assert.notEqual(f.tag, 'BODY');
    }
  }
}

for (const size of SIZES) {
  test(`${size.name}: the other-languages page starts at its top and scrolls to its end`, { skip: why }, async () => {
    await withStub({ cameras: [], consent: 'none' }, async (stub) => {
      const page = await open(stub, size, { lang: '' });
      try {
        await page.waitForSelector('body[data-gate="lang"] .lang-choice');
        await page.click('.lang-other-link');
        await page.waitForSelector('.lang-other');
        const g = await page.evaluate(() => {
          const gate = document.querySelector('.gate');
          gate.scrollTop = 0;
          const h = document.querySelector('.gate h1').getBoundingClientRect();
          const first = document.querySelector('.lang-other').getBoundingClientRect();
          return { hTop: h.top, firstTop: first.top, active: document.activeElement.tagName };
        });
        assert.ok(g.hTop >= 0, `heading starts at ${g.hTop}`);
        assert.ok(g.firstTop >= 0, `first language at ${g.firstTop}`);
        assert.equal(g.active, 'H1', 'the new page\'s heading has the focus');
        // Keyboard: the first language is reached and shown.
        await page.keyboard.press('Tab');
        const first = await page.evaluate(() => { const r = document.activeElement.getBoundingClientRect(); return { lang: document.activeElement.getAttribute('lang'), top: r.top, bottom: r.bottom }; });
        assert.equal(first.lang, 'ar');
        assert.ok(first.top >= 0 && first.bottom <= size.height, JSON.stringify(first));
        // The end of the list scrolls into view.
        const end = await page.evaluate(() => {
          const gate = document.querySelector('.gate');
          gate.scrollTop = gate.scrollHeight;
          const btns = [...document.querySelectorAll('.gate .btn')];
          return btns.at(-1).getBoundingClientRect().bottom;
        });
        assert.ok(end <= size.height, `Back ends at ${end}`);
      } finally {
        await page.close();
      }
    });
  });

  test(`${size.name}: a typed rtsp address is split only once complete; a pasted one at once`, { skip: why }, async () => {
    await withStub({ cameras: [cam(1)], consent: 'granted' }, async (stub) => {
      const page = await open(stub, size, { hash: '#/add/manual' });
      try {
        await page.waitForSelector('.manual-form');
        const sum = await page.locator('.advanced summary').boundingBox();
        assert.ok(sum.height >= 44, `Advanced is ${sum.height} px high`);
        await page.click('.advanced summary');
        const main = page.locator('input[name=main]');
        await main.click();
        await page.keyboard.type('rtsp://u', { delay: 5 });
        assert.equal(await page.inputValue('input[name=ip]'), '', 'nothing split mid-word');
        assert.equal(await main.inputValue(), 'rtsp://u');
        await page.keyboard.type(':p@10.0.0.5/live', { delay: 5 });
        const v = await page.evaluate(() => Object.fromEntries(['ip', 'port', 'user', 'pass', 'main'].map((k) => [k, document.querySelector(`input[name=${k}]`).value])));
        assert.deepEqual(v, { ip: '10.0.0.5', port: '554', user: 'u', pass: 'p', main: '/live' });

        // A pasted address is split at once, into an emptied form.
        await page.evaluate(() => { for (const k of ['ip', 'user', 'pass', 'sub']) document.querySelector(`input[name=${k}]`).value = ''; });
        await page.evaluate(() => {
          const s = document.querySelector('input[name=sub]');
          s.value = 'rtsp://admin:secret@192.168.1.64:554/Streaming/Channels/102';
          s.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste', bubbles: true }));
        });
        const p = await page.evaluate(() => Object.fromEntries(['ip', 'user', 'pass', 'sub'].map((k) => [k, document.querySelector(`input[name=${k}]`).value])));
        assert.deepEqual(p, { ip: '192.168.1.64', user: 'admin', pass: 'secret', sub: '/Streaming/Channels/102' });

        // A host name is taken apart when the field is left.
        await page.evaluate(() => { for (const k of ['ip', 'user', 'pass', 'main']) document.querySelector(`input[name=${k}]`).value = ''; });
        await main.click();
        await page.keyboard.type('rtsp://cam.local/s1', { delay: 5 });
        assert.equal(await page.inputValue('input[name=ip]'), '');
        await page.keyboard.press('Tab');
        assert.equal(await page.inputValue('input[name=ip]'), 'cam.local');
        assert.equal(await main.inputValue(), '/s1');
      } finally {
        await page.close();
      }
    });
  });

  test(`${size.name}: keyboard stays inside first-run screens and dialogs; Escape closes and gives focus back`, { skip: why }, async () => {
    await withStub({ cameras: [], consent: 'none' }, async (stub) => {
      stub.state.consentFail = 0;
      const page = await open(stub, size, { lang: '' });
      try {
        await page.waitForSelector('body[data-gate="lang"] .lang-choice');
        assert.equal(await page.evaluate(() => document.querySelector('#nav').inert), true, 'navigation is inert behind the gate');
        await tabWalk(page, '.gate', 10);
        await page.click('.lang-other-link');
        await page.waitForSelector('.lang-other');
        await tabWalk(page, '.gate', 42);
        await page.click('.lang-other[lang="pl"]');
        await page.waitForSelector('.gate .btn.primary');
        assert.equal((await focusIn(page, '.gate')).tag, 'H1');
        const gap = await page.evaluate(() => { const [a, b] = [...document.querySelectorAll('.gate .form-actions .btn')].map((x) => x.getBoundingClientRect()); return Math.max(b.left - a.right, b.top - a.bottom); });
        assert.ok(gap >= 8, `buttons ${gap} px apart`);
        await tabWalk(page, '.gate', 5);
        await page.click('.gate .btn.primary');
        await page.waitForSelector('body[data-gate="stats"] .stats-form');
        assert.equal((await focusIn(page, '.gate')).tag, 'H1');
        await tabWalk(page, '.gate', 8);
        await page.click('input[value=denied]');
        await page.click('.stats-form button[type=submit]');
        await page.waitForFunction(() => !document.body.dataset.gate && location.hash === '#/add');
        assert.equal(await page.evaluate(() => document.querySelector('#nav').inert), false, 'navigation usable again');
        await page.waitForFunction(() => document.activeElement?.matches('.screen h1'));
      } finally {
        await page.close();
      }
    });

    await withStub({ cameras: [cam(1, { has_sub: true, sub_path: '/sub' })], consent: 'granted' }, async (stub) => {
      const page = await open(stub, size, { hash: '#/camera/cam-10-0-0-1' });
      try {
        await page.waitForSelector('.player-full');
        assert.equal((await focusIn(page, '.screen')).tag, 'H1', 'the screen heading has the focus');
        // Edit dialog.
        const editBtn = page.locator('.player-tools button[aria-label="Edit camera"]');
        await editBtn.focus();
        await page.keyboard.press('Enter');
        await page.waitForSelector('.dialog[role=dialog]');
        const name = await page.evaluate(() => { const d = document.querySelector('.dialog[role=dialog]'); return document.getElementById(d.getAttribute('aria-labelledby'))?.textContent; });
        assert.equal(name, 'Camera settings');
        assert.equal(await page.evaluate(() => document.querySelector('#nav').inert && document.querySelector('#view').inert), true);
        await tabWalk(page, '.dialog-back', 20);
        // A confirmation over the dialog keeps the focus to itself, then gives it back.
        await page.locator('.dialog .btn.danger').focus();
        await page.keyboard.press('Enter');
        await page.waitForSelector('.dialog[role=alertdialog]');
        const cname = await page.evaluate(() => { const d = document.querySelector('.dialog[role=alertdialog]'); return document.getElementById(d.getAttribute('aria-labelledby'))?.textContent || ''; });
        assert.ok(cname.length > 0, 'the confirmation has a name');
        await tabWalk(page, '.dialog[role=alertdialog]', 4);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.dialog[role=alertdialog]', { state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement.classList.contains('danger') && Boolean(document.activeElement.closest('.dialog'))), true, 'focus back on the remove button');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.dialog-back', { state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Edit camera', 'focus back on the edit button');
        assert.equal(await page.evaluate(() => location.hash), '#/camera/cam-10-0-0-1', 'Escape in a dialog does not leave the screen');
        // Delete confirmation.
        await page.locator('.player-tools button[aria-label="Delete camera"]').focus();
        await page.keyboard.press('Enter');
        await page.waitForSelector('.dialog[role=alertdialog]');
        await tabWalk(page, '.dialog[role=alertdialog]', 4);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.dialog-back', { state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Delete camera');
        // The language switch shows its focus on its box, and its window is modal.
        const sel = page.locator('select.lang-switch');
        await sel.focus();
        await page.keyboard.press('Tab');
        await page.keyboard.press('Shift+Tab');
        const ring = await page.evaluate(() => { const b = document.querySelector('.lang-box'); const cs = getComputedStyle(b); return { active: document.activeElement.className, style: cs.outlineStyle, width: parseFloat(cs.outlineWidth) }; });
        assert.equal(ring.active, 'lang-switch');
        assert.ok(ring.style !== 'none' && ring.width >= 2, JSON.stringify(ring));
        await sel.selectOption('__other');
        await page.waitForSelector('.dialog[role=dialog]');
        await tabWalk(page, '.dialog-back', 40);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.dialog-back', { state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement.className), 'lang-switch');
        // A screen change puts the focus on the new heading, never on the page body.
        await page.click('a[data-nav="status"]');
        await page.waitForSelector('.screen-status');
        await page.waitForFunction(() => document.activeElement?.matches('.screen-status h1'));
      } finally {
        await page.close();
      }
    });
  });

  test(`${size.name}: fit to screen keeps every tile and caption on screen`, { skip: why }, async () => {
    for (const n of [1, 2, 4, 6]) {
      await withStub({ cameras: Array.from({ length: n }, (_, i) => cam(i + 1)), consent: 'granted' }, async (stub) => {
        const page = await open(stub, size);
        try {
          await page.waitForFunction((k) => document.querySelectorAll('.tile').length === k, n);
          await page.waitForTimeout(300);
          const r = await page.evaluate(() => {
            const nav = document.getElementById('nav').getBoundingClientRect();
            const phone = nav.width >= innerWidth - 1;
            const limit = phone ? nav.top : innerHeight;
            const tiles = [...document.querySelectorAll('.tile')].map((x) => x.getBoundingClientRect());
            return { fit: document.querySelector('.grid').classList.contains('fit'), limit, bottom: Math.max(...tiles.map((x) => x.bottom)), width: tiles[0].width, scroll: document.scrollingElement.scrollHeight > innerHeight };
          });
          if (r.fit) {
            assert.ok(r.bottom <= r.limit, `${n} tiles end at ${r.bottom}, past ${r.limit}`);
            assert.equal(r.scroll, false, `${n} fitted tiles make the page scroll`);
          } else {
            // The scrolling grid: allowed only when fitting would make tiles too small.
            assert.ok(n > 1, `${n} tile(s) not fitted`);
          }
          if (size.name === 'desktop' && n <= 4) assert.ok(r.fit, `${n} tiles fit at 1280×800`);
        } finally {
          await page.close();
        }
      });
    }
  });

  test(`${size.name}: a toast raised under the statistics question shows above it and expires`, { skip: why }, async () => {
    await withStub({ cameras: [cam(1)], consent: 'none' }, async (stub) => {
      const page = await open(stub, size);
      try {
        await page.waitForSelector('body[data-gate="stats"] .stats-form');
        await page.click('.gate .muted a');
        const t = page.locator('#toasts .toast-error');
        await t.waitFor();
        const top = await page.evaluate(() => { const n = document.querySelector('#toasts .toast'); const r = n.getBoundingClientRect(); const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return Boolean(hit && n.contains(hit)); });
        assert.ok(top, 'the toast is on top of the gate');
        assert.equal(await page.locator('.gate .toast').count(), 0);
        await page.waitForSelector('#toasts .toast', { state: 'detached', timeout: 9000 });
        await page.click('input[value=granted]');
        await page.click('.stats-form button[type=submit]');
        await page.waitForFunction(() => !document.body.dataset.gate);
        await page.click('a[data-nav="status"]');
        await page.waitForSelector('.status-rows dt');
        assert.equal(await page.locator('.toast').count(), 0, 'no stale toast on Status');
      } finally {
        await page.close();
      }
    });
  });

  test(`${size.name}: with the host down Status keeps every row with its label; after a 401 the banner says the session ended`, { skip: why }, async () => {
    await withStub({ cameras: [cam(1)], consent: 'granted' }, async (stub) => {
      const page = await open(stub, size, { hash: '#/status' });
      try {
        await page.waitForSelector('.status-rows dt');
        const labels = () => page.$$eval('.status-rows dt', (d) => d.map((x) => x.textContent));
        const up = await labels();
        await page.route('**/api/health', (r) => r.abort());
        await page.waitForSelector('.banner:not([hidden])', { timeout: 9000 });
        const down = await labels();
        for (const l of up) assert.ok(down.includes(l), `row "${l}" kept (${down.join(', ')})`);
        assert.equal(new Set(down).size, down.length, 'no label twice: ' + down.join(', '));
        const vals = await page.$$eval('.status-rows dt', (d) => Object.fromEntries(d.map((x) => [x.textContent, x.nextElementSibling.textContent])));
        assert.equal(vals['Video service'], 'Unknown');
        assert.equal(vals.Version, 'Unknown');
        assert.equal(vals.Address, new URL(stub.url).host);
        assert.equal(await page.$eval('.status-rows dd.nobreak', (d) => getComputedStyle(d).whiteSpace), 'nowrap');
        assert.match(await page.locator('.banner').innerText(), /not responding/);
        await page.unroute('**/api/health');
        await page.route('**/api/health', (r) => r.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ error: 'нужна сессия', code: 'SESSION_REQUIRED' }) }));
        await page.waitForFunction(() => /session has ended/i.test(document.querySelector('.banner')?.textContent || ''), null, { timeout: 9000 });
        assert.doesNotMatch(await page.locator('.banner').innerText(), /not responding/);
      } finally {
        await page.close();
      }
    });
  });
}

// Visible text and controls that no landmark holds (a live region counts as one), as short texts.
const outsideLandmarks = (page) => page.evaluate(() => {
  const LANDMARK = 'header, nav, main, footer, aside, section[aria-label], section[aria-labelledby], form[aria-label], form[aria-labelledby], '
    + '[role=banner], [role=navigation], [role=main], [role=contentinfo], [role=complementary], [role=region][aria-label], [role=region][aria-labelledby], [role=search], '
    + '[aria-live=polite], [aria-live=assertive], [role=alert], [role=status], [role=log]';
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const e = n.parentElement;
    if (!n.textContent.trim() || e.closest('script, style, noscript') || !e.checkVisibility()) continue;
    if (!e.closest(LANDMARK)) out.push(`${e.tagName.toLowerCase()} "${n.textContent.trim().slice(0, 30)}"`);
  }
  for (const c of document.querySelectorAll('button, a[href], input, select')) {
    if (c.checkVisibility() && !c.closest(LANDMARK)) out.push(`${c.tagName.toLowerCase()} "${(c.textContent || c.value).trim().slice(0, 30)}"`);
  }
  return out;
});

// Whether the focused element is clear of the fixed top bar, health banner and bottom navigation.
const focusClear = (page) => page.evaluate(() => {
  const r = document.activeElement.getBoundingClientRect();
  const banner = document.getElementById('banner');
  const top = Math.max(document.querySelector('.topbar').getBoundingClientRect().bottom, banner.hidden ? 0 : banner.getBoundingClientRect().bottom);
  const nav = document.getElementById('nav').getBoundingClientRect();
  const bottom = nav.width >= innerWidth - 1 ? nav.top : innerHeight;
  return { clear: r.top >= top - 0.5 && r.bottom <= bottom + 0.5, what: document.activeElement.className || document.activeElement.tagName, top: r.top, bottom: r.bottom, limits: [top, bottom] };
});

for (const size of SIZES) {
  test(`${size.name}: the first-run screens keep all their content in landmarks and each radio button on its label's line; Tab never leaves the focus under the fixed bars`, { skip: why }, async () => {
    await withStub({ cameras: [], consent: 'none' }, async (stub) => {
      const page = await open(stub, size, { lang: '' });
      try {
        await page.waitForSelector('body[data-gate="lang"] .lang-choice');
        assert.deepEqual(await outsideLandmarks(page), [], 'language screen');
        await page.click('.lang-other-link');
        await page.waitForSelector('.lang-other');
        assert.deepEqual(await outsideLandmarks(page), [], 'other languages');
        await page.click('.lang-other[lang="pl"]');
        await page.waitForSelector('.gate .btn.primary');
        assert.deepEqual(await outsideLandmarks(page), [], 'language wish');
        await page.click('.gate .btn.primary');
        await page.waitForSelector('body[data-gate="stats"] .stats-form');
        assert.deepEqual(await outsideLandmarks(page), [], 'consent question');
        // Each radio button sits on its label's first line.
        const off = await page.$$eval('.stats-form .radio', (ls) => ls.map((l) => {
          const i = l.querySelector('input').getBoundingClientRect();
          const r = document.createRange();
          r.selectNodeContents(l.querySelector('span'));
          const line = r.getClientRects()[0];
          return (i.top + i.bottom) / 2 - (line.top + line.bottom) / 2;
        }));
        assert.equal(off.length, 2);
        for (const d of off) assert.ok(Math.abs(d) <= 1, `a radio button ${d} px off its label's line`);
      } finally {
        await page.close();
      }
    });
    // A grid taller than the window, with the health banner up: forwards and back through it.
    await withStub({ cameras: Array.from({ length: 9 }, (_, i) => cam(i + 1)), consent: 'granted' }, async (stub) => {
      Object.assign(stub.state.health, { go2rtc: false, go2rtc_state: 'not_answering', go2rtcError: 'go2rtc не отвечает' });
      const page = await open(stub, size, { modes: [] });
      try {
        await page.waitForFunction(() => document.querySelectorAll('.tile').length === 9 && !document.getElementById('banner').hidden);
        assert.deepEqual(await outsideLandmarks(page), [], 'cameras screen');
        await page.focus('a[data-nav="cameras"]');
        let tiles = 0;
        for (const key of ['Tab', 'Shift+Tab']) {
          for (let i = 0; i < 14; i++) {
            await page.keyboard.press(key);
            const f = await focusClear(page);
            if (!/\btile\b/.test(f.what)) continue;
            tiles++;
            assert.ok(f.clear, `${key} #${i + 1}: ${JSON.stringify(f)}`);
          }
        }
        assert.ok(tiles >= 12, `${tiles} tiles reached`);
      } finally {
        await page.close();
      }
    });
  });
}

// The menu in every language at the two sizes and at the two edges: 200 % zoom of 1280×800 (640×400
// CSS px at device scale 2), where the rail is taller than the window, and a 320-px phone, where
// seven entries share the width. Each entry (the language box too) can be reached: focused, it
// lies whole inside the window and on top at its centre, its label whole inside it and at least
// 44 px each way; the bottom bar neither reaches past the right edge nor cuts a label's line.
const MENU_SIZES = [...SIZES, { name: '200 % zoom', width: 640, height: 400, scale: 2 }, { name: '320 px', width: 320, height: 640 }];
test('every menu entry stays whole and reachable in six languages at 1280×800, 390×844, 200 % zoom and 320 px', { skip: why, timeout: 120000 }, async () => {
  // The six languages of the interface (ui/i18n).
  const LANGS = ['en', 'ru', 'de', 'es', 'fr', 'pt'].map((code) => ({ code }));
  await withStub({ cameras: [cam(1)], consent: 'granted' }, async (stub) => {
    for (const size of MENU_SIZES) {
      for (const { code } of LANGS) {
        const page = await open(stub, size, { lang: code, hash: '#/cameras' });
        try {
          if (size.scale) {
            const cdp = await page.context().newCDPSession(page);
            await cdp.send('Emulation.setDeviceMetricsOverride', { width: size.width, height: size.height, deviceScaleFactor: size.scale, mobile: false });
          }
          await page.waitForSelector('.tile');
          await page.waitForFunction(() => document.querySelectorAll('#nav > :not([hidden])').length === 7);
          const where = `${size.name} ${code}`;
          const entries = await page.locator('#nav > :not([hidden])').count();
          for (let i = 0; i < entries; i++) {
            const entry = page.locator('#nav > :not([hidden])').nth(i);
            await entry.evaluate((e) => (e.matches('a') ? e : e.querySelector('select')).focus());
            const r = await entry.evaluate((e) => {
              const box = e.getBoundingClientRect();
              const label = e.querySelector('.nav-label, .lang-code');
              const lb = label.getBoundingClientRect();
              const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
              const cs = getComputedStyle(label);
              return {
                name: label.textContent, box: [box.left, box.top, box.right, box.bottom].map(Math.round), w: box.width, h: box.height,
                inside: box.left >= -0.5 && box.top >= -0.5 && box.right <= innerWidth + 0.5 && box.bottom <= innerHeight + 0.5,
                labelInside: lb.left >= box.left - 0.5 && lb.right <= box.right + 0.5 && lb.top >= box.top - 0.5 && lb.bottom <= box.bottom + 0.5,
                onTop: Boolean(hit) && (e.contains(hit) || hit === e),
                fullLines: Math.abs(lb.height / parseFloat(cs.lineHeight) - Math.round(lb.height / parseFloat(cs.lineHeight))) < 0.1,
              };
            });
            const what = `${where}: "${r.name}" at ${r.box.join(',')}`;
            assert.ok(r.inside, `${what} is not whole inside the window`);
            assert.ok(r.onTop, `${what} is covered`);
            assert.ok(r.labelInside && r.fullLines, `${what} cuts its label`);
            assert.ok(r.w >= 43.5 && r.h >= 43.5, `${what} is smaller than 44 px`);
          }
          const nav = await page.evaluate(() => { const n = document.getElementById('nav'); return { sw: n.scrollWidth, cw: n.clientWidth }; });
          assert.ok(nav.sw <= nav.cw, `${where}: the menu is ${nav.sw} px wide in ${nav.cw} px`);
        } finally {
          await page.close();
        }
      }
    }
  });
});

test('go2rtc\'s state: the banner and the status screen say it in the page\'s language, the host\'s text only as the detail', { skip: why }, async () => {
  const HOST = 'go2rtc: порт 1984 занят другой программой';
  const texts = {
    en: { restart: 'The video service stopped and will restart shortly.', row: 'The video service stopped. It restarts in 12 s.', busy: 'The video service cannot start: its port is taken by another program.', detail: 'Details' },
    ru: { restart: 'Видеосервис остановился и скоро перезапустится.', row: 'Видеосервис остановился. Перезапуск через 12 с.', busy: 'Видеосервис не запускается: его порт занят другой программой.', detail: 'Подробности' },
  };
  await withStub({ cameras: [cam(1)], consent: 'granted' }, async (stub) => {
    for (const [lang, want] of Object.entries(texts)) {
      Object.assign(stub.state.health, { go2rtc: false, go2rtc_state: 'restarting', go2rtc_restart_in: 12, go2rtcError: HOST });
      const page = await open(stub, SIZES[1], { lang, hash: '#/status' });
      try {
        const rows = () => page.$$eval('.status-rows dt', (d) => d.map((x) => [x.textContent, x.nextElementSibling.textContent, x.nextElementSibling.querySelector('[lang]')?.lang || '']));
        await page.waitForFunction(() => document.querySelectorAll('.status-rows dd.tone-bad').length >= 2);
        assert.equal(await page.locator('.banner-text').innerText(), want.restart);
        let r = await rows();
        assert.deepEqual(r.slice(1, 3).map((x) => x.slice(1)), [[want.row, ''], [HOST, 'ru']], JSON.stringify(r));
        assert.equal(r[2][0], want.detail);
        // The next reply changes the state; both follow it.
        Object.assign(stub.state.health, { go2rtc_state: 'port_busy', go2rtc_restart_in: undefined });
        await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
        await page.waitForFunction((x) => document.querySelector('.banner-text')?.textContent === x, want.busy);
        r = await rows();
        assert.equal(r[1][1], want.busy);
        // Running again: no sentence and no banner.
        Object.assign(stub.state.health, { go2rtc: true, go2rtc_state: undefined, go2rtcError: undefined });
        await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
        await page.waitForSelector('#banner', { state: 'hidden' });
        assert.equal(await page.locator('.status-rows dd.tone-bad').count(), 0);
      } finally {
        await page.close();
      }
    }
  });
});

test('capabilities follow what is served: no account link, no account poll', { skip: why }, async () => {
  await withStub({ cameras: [], consent: 'granted' }, async (stub) => {
    // A host without the account side answers 404: the link goes and the poll stops.
    let reads = 0;
    const page = await open(stub, SIZES[0], {
      hash: '#/add',
      before: (p) => p.route('**/api/account', (r) => { reads++; return r.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"не найдено"}' }); }),
    });
    try {
      await page.waitForSelector('.screen-add h1');
      await page.waitForTimeout(500);
      assert.equal(await page.locator('a[href="#/account"]').count(), 0, 'no account link');
      assert.equal(reads, 1, 'one read, then no poll');
    } finally {
      await page.close();
    }
    // A host that serves it gets the link.
    const served = await open(stub, SIZES[0], { hash: '#/add' });
    try {
      await served.waitForSelector('.screen-add h1');
      await served.waitForSelector('a[href="#/account"]:visible', { timeout: 5000 });
      assert.ok(stub.state.requests.includes('GET /api/account'));
    } finally {
      await served.close();
    }
  });
});

for (const size of SIZES) {
  test(`${size.name}: long labels end in an ellipsis; hints and notes under the player stay on screen; labels over video have a shade`, { skip: why }, async () => {
    const long = 'Очень длинное название камеры у задней калитки за гаражом и сараем'.slice(0, 64);
    await withStub({ cameras: [cam(1, { label: long })], consent: 'granted' }, async (stub) => {
      const page = await open(stub, size, { modes: [] });
      try {
        await page.waitForSelector('.tile');
        const cap = await page.$eval('.tile-label', (x) => ({ cut: x.scrollWidth > x.clientWidth, over: getComputedStyle(x).textOverflow, h: x.getBoundingClientRect().height }));
        assert.ok(cap.cut, 'the label is longer than its box');
        assert.equal(cap.over, 'ellipsis');
        assert.ok(cap.h < 30, 'one line');
        await page.click('.tile');
        await page.waitForSelector('.camera-hint:not([hidden])', { timeout: 15000 });
        const hint = await page.evaluate(() => [...document.querySelectorAll('.camera-hint .btn')].map((b) => b.getBoundingClientRect().bottom));
        const navTop = await page.evaluate(() => { const r = document.getElementById('nav').getBoundingClientRect(); return r.width >= innerWidth - 1 ? r.top : innerHeight; });
        for (const b of hint) assert.ok(b <= navTop, `hint button ends at ${b} (limit ${navTop})`);
        const shade = await page.evaluate(() => ({ label: getComputedStyle(document.querySelector('.player-label')).backgroundColor, top: getComputedStyle(document.querySelector('.player-full .player-top')).backgroundImage, tool: getComputedStyle(document.querySelector('.player-tools .icon-btn')).backgroundColor }));
        assert.notEqual(shade.label, 'rgba(0, 0, 0, 0)');
        assert.match(shade.top, /gradient/);
        assert.notEqual(shade.tool, 'rgba(0, 0, 0, 0)');
      } finally {
        await page.close();
      }
    });
    // The note after a first camera is on screen with the live player.
    await withStub({ cameras: [], consent: 'granted' }, async (stub) => {
      const page = await open(stub, size, { hash: '#/add/manual' });
      try {
        await page.fill('input[name=ip]', '10.0.0.7');
        await page.click('.manual-form button[type=submit]');
        await page.waitForSelector('.camera-done:not([hidden])', { timeout: 15000 });
        const b = await page.evaluate(() => [...document.querySelectorAll('.camera-done .btn')].map((x) => x.getBoundingClientRect().bottom));
        const navTop = await page.evaluate(() => { const r = document.getElementById('nav').getBoundingClientRect(); return r.width >= innerWidth - 1 ? r.top : innerHeight; });
        for (const x of b) assert.ok(x <= navTop, `note button ends at ${x} (limit ${navTop})`);
      } finally {
        await page.close();
      }
    });
  });
}

test('smaller: the component\'s status text is hidden, the host\'s STUN setting reaches the component, a failed import shows our text, a favicon', { skip: why }, async () => {
  await withStub({ cameras: [cam(1)], consent: 'granted' }, async (stub) => {
    const page = await open(stub, SIZES[0], { hash: '#/camera/cam-10-0-0-1' });
    try {
      await page.waitForSelector('.player-full[data-state="live"]', { timeout: 10000 });
      const r = await page.evaluate(() => {
        const c = document.querySelector('video-stream');
        const info = document.createElement('div');
        info.textContent = 'loading';
        c.append(info);
        return { hidden: getComputedStyle(info).display === 'none', video: getComputedStyle(c.querySelector('video')).display !== 'none', ice: c.pcConfig?.iceServers };
      });
      assert.ok(r.hidden && r.video, JSON.stringify(r));
      assert.deepEqual(r.ice, [], 'no STUN setting: no ICE servers');
      // A failed module load: the interface's own words.
      await page.click('.player-tools button[aria-label="Object boxes"]');
      const toast = await page.locator('#toasts .toast-error').innerText();
      assert.doesNotMatch(toast, /dynamically imported|Failed to fetch|module/i);
      assert.match(toast, /Object boxes could not be turned on/);
      const icon = await page.evaluate(async () => { const l = document.querySelector('link[rel=icon]'); const r = await fetch(l.href); return [r.status, r.headers.get('content-type')]; });
      assert.equal(icon[0], 200);
      assert.match(icon[1], /svg/);
    } finally {
      await page.close();
    }
    stub.state.health.ice_servers = [{ urls: ['stun:127.0.0.1:3478'] }];
    const p2 = await open(stub, SIZES[0], { hash: '#/camera/cam-10-0-0-1' });
    try {
      await p2.waitForSelector('video-stream');
      assert.deepEqual(await p2.evaluate(() => document.querySelector('video-stream').pcConfig.iceServers), [{ urls: ['stun:127.0.0.1:3478'] }]);
    } finally {
      await p2.close();
    }
  });
});

test('the player module is loaded from one address only', { skip: why }, async () => {
  await withStub({ cameras: [cam(1)], consent: 'granted' }, async (stub) => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // A module that defines its element without a guard, as go2rtc's does.
    await page.route('**/go2rtc/video-stream.js*', (r) => r.fulfill({ contentType: 'text/javascript', body: 'customElements.define("video-stream", class extends HTMLElement {});' }));
    try {
      await page.goto(stub.url + '#/camera/cam-10-0-0-1');
      await page.waitForSelector('video-stream');
      const res = await page.evaluate(async (base) => {
        const m = await import('./player.js');
        const out = [];
        for (const u of [base + 'go2rtc/video-stream.js?v=2', 'go2rtc/video-stream.js', base.replace('127.0.0.1', 'localhost') + 'go2rtc/video-stream.js']) {
          try { await m.loadModule(u); out.push('ok'); } catch (e) { out.push(e.message); }
        }
        return out;
      }, stub.url);
      assert.deepEqual(res, ['ok', 'ok', 'ok']);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

test('players removed by fast route changes are released', { skip: why }, async () => {
  await withStub({ cameras: [cam(1), cam(2)], consent: 'granted' }, async (stub) => {
    const page = await open(stub, SIZES[0]);
    try {
      await page.waitForSelector('.tile .player');
      await page.evaluate(async () => {
        const hashes = ['#/camera/cam-10-0-0-1', '#/cameras', '#/camera/cam-10-0-0-2', '#/status'];
        for (let i = 0; i < 200; i++) {
          location.hash = hashes[i % hashes.length];
          await new Promise((r) => setTimeout(r, 80));
        }
        location.hash = '#/status';
      });
      await page.waitForSelector('.screen-status');
      await page.waitForTimeout(1500);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      const proto = await cdp.send('Runtime.evaluate', { expression: 'HTMLVideoElement.prototype' });
      const objs = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId });
      const r = await cdp.send('Runtime.callFunctionOn', { objectId: objs.objects.objectId, functionDeclaration: 'function () { return this.filter((v) => !v.isConnected).length; }', returnByValue: true });
      assert.equal(r.result.value, 0, 'detached video elements left');
      await cdp.detach();
    } finally {
      await page.close();
    }
  });
});

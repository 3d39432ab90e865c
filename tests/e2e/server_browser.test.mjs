// The session cookie and the isolation headers as a real browser sees them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from './lib/host.mjs';
import { launch, missingBrowser } from './lib/browser.mjs';

const skip = missingBrowser() || false;
let h, browser;

before(async () => {
  if (skip) return;
  h = await startHost({ args: ['--web', '--no-browser', '--print-session-url'] });
  browser = await launch();
});
after(async () => {
  if (browser) await browser.close();
  if (h) assert.equal((await h.stop()).code, 0);
});

test('the session address gives an HttpOnly Strict cookie and a cross-origin isolated page', { skip, timeout: 60000 }, async () => {
  const context = browser.context;
  const page = await browser.newPage();
  await page.goto(await h.sessionURL());
  assert.equal(new URL(page.url()).pathname, '/');
  const cookies = await context.cookies(`http://127.0.0.1:${h.port}/`);
  const c = cookies.find((x) => x.name === `krv_session_${h.port}`);
  assert.ok(c, JSON.stringify(cookies));
  assert.equal(c.httpOnly, true);
  assert.equal(c.sameSite, 'Strict');
  assert.equal(c.path, '/');
  assert.equal(c.secure, false);
  assert.equal(c.expires, -1, 'a session cookie, no expiry');
  const seen = await page.evaluate(async () => ({
    isolated: self.crossOriginIsolated,
    cookieVisible: document.cookie.includes('krv_session_'),
    health: (await fetch('/api/health')).status,
  }));
  assert.deepEqual(seen, { isolated: true, cookieVisible: false, health: 200 });
  // Opening the same address again in the browser shows the refusal page.
  const again = await browser.newPage();
  const resp = await again.goto(await h.sessionURL());
  assert.equal(resp.status(), 403);
  assert.match(await again.content(), /Откройте Korvane заново/);
});

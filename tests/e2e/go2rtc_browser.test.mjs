// A real browser through the host: the session address, the player module loaded through the
// "/go2rtc/" proxy, and a stand-in MSE stream playing in a <video> element.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWithStandIn, cam } from './lib/go2rtc.mjs';
import { launch, missingBrowser } from './lib/browser.mjs';

const skip = missingBrowser();
let h, browser;

before(async () => {
  if (skip) return;
  h = await startWithStandIn({ cameras: [cam('cam-1')] });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (h) await h.stop();
});

test('the player module plays a proxied MSE stream', { skip: skip || false, timeout: 90000 }, async () => {
  const page = await browser.newPage();
  const url = await h.sessionURL();
  await page.goto(url);
  assert.equal(new URL(page.url()).pathname, '/', 'the session address did not lead to the interface');
  const r = await page.evaluate(async () => {
    await import('/go2rtc/video-stream.js');
    const el = document.createElement('video-stream');
    el.mode = 'mse';
    el.visibilityCheck = false;
    document.body.appendChild(el);
    el.src = '/go2rtc/api/ws?src=cam-1';
    const start = Date.now();
    let first = -1;
    while (Date.now() - start < 30000) {
      await new Promise((res) => setTimeout(res, 200));
      const t = el.video ? el.video.currentTime : 0;
      if (first < 0 && t > 0) first = t;
      if (first >= 0 && t > first + 1) break;
    }
    return {
      defined: !!customElements.get('video-stream'),
      first,
      now: el.video ? el.video.currentTime : 0,
      ready: el.video ? el.video.readyState : 0,
      error: el.video && el.video.error ? el.video.error.message : '',
      codecs: el.mseCodecs,
    };
  });
  assert.ok(r.defined, 'video-stream was not defined by the proxied module');
  assert.match(r.codecs, /avc1\.640029/, 'Chromium reported no H.264 support for MSE');
  assert.equal(r.error, '');
  assert.ok(r.first >= 0 && r.now > r.first + 1, `the video did not advance: ${JSON.stringify(r)}`);
  const views = h.standInRequests().filter((x) => x.path === '/api/ws');
  assert.ok(views.length >= 1 && views.every((x) => x.headers.origin === undefined));
});

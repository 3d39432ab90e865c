// A real browser through the host: the session address, the player module loaded through the
// "/go2rtc/" proxy, and an MSE stream playing in a <video> element; with the stand-in and with
// the real go2rtc (whose own player module then runs, so the stand-in's imitation of it is held
// to the same checks).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWithStandIn, cam, GO2RTC_KINDS } from './lib/go2rtc.mjs';
import { launch, missingBrowser } from './lib/browser.mjs';
import { startGstCam } from './cameras_common.mjs';

const skip = missingBrowser();

for (const kind of GO2RTC_KINDS) describe(kind.name, () => {
  let h, browser, gst;

  before(async () => {
    if (skip) return;
    const c = cam('cam-1');
    if (kind.real) {
      gst = await startGstCam({ ip: '127.0.0.1', auth: 'none', sub: '' });
      Object.assign(c, { port: gst.port, path: '/11', rtsp_url: `rtsp://127.0.0.1:${gst.port}/11` });
    }
    h = await startWithStandIn({ cameras: [c], go2rtc: kind });
    browser = await launch();
  });

  after(async () => {
    if (browser) await browser.close();
    if (h) await h.stop();
    await gst?.stop();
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
    assert.match(r.codecs, /avc1\.[0-9a-f]{6}/, 'no H.264 in the server\'s MIME reply');
    assert.equal(r.error, '');
    assert.ok(r.first >= 0 && r.now > r.first + 1, `the video did not advance: ${JSON.stringify(r)}`);
    if (kind.real) return;
    const views = h.standInRequests().filter((x) => x.path === '/api/ws');
    assert.ok(views.length >= 1 && views.every((x) => x.headers.origin === undefined));
  });

  test('the player acts as go2rtc\'s own: MIME reply, handler map, status text, late disconnect, one definition', { skip: skip || false, timeout: 90000 }, async () => {
    const page = await browser.newPage();
    await page.goto(await h.sessionURL());
    const r = await page.evaluate(async () => {
      const wait = (ms) => new Promise((res) => setTimeout(res, ms));
      await import('/go2rtc/video-stream.js');
      const el = document.createElement('video-stream');
      el.mode = 'mse';
      el.visibilityCheck = false;
      const codecsBefore = el.mseCodecs;
      const mapBefore = el.onmessage === null ? 'null' : typeof el.onmessage;
      document.body.appendChild(el);
      el.src = '/go2rtc/api/ws?src=cam-1';
      for (let i = 0; i < 150 && !el.mseCodecs; i++) await wait(200);
      // While it plays (go2rtc's own element fills the map once it is on the page).
      const handlerMap = typeof el.onmessage === 'object' && el.onmessage !== null && !Array.isArray(el.onmessage);
      const status = el.textContent;
      let second = '';
      try { await import('/go2rtc/video-stream.js?again=1'); } catch (e) { second = String(e && e.name); }
      el.remove();
      await wait(1000);
      const openAfter1s = !!el.ws;
      await wait(5000);
      return { handlerMap, mapBefore, codecsBefore, codecs: el.mseCodecs, status, second, openAfter1s, openAfter6s: !!el.ws };
    });
    assert.ok(r.handlerMap, `onmessage must be a map of handlers: ${JSON.stringify(r)}`);
    assert.equal(r.mapBefore, 'null', 'the map is made when the socket opens, not before');
    assert.equal(r.codecsBefore, '');
    assert.match(r.codecs, /^video\/mp4; codecs="avc1\.[0-9a-f]{6}"$/, 'mseCodecs must be the server\'s MIME reply (no audio here)');
    assert.match(r.status, /MSE/, 'the element draws its mode over the video');
    assert.equal(r.second, 'NotSupportedError', 'a second definition of video-stream must throw');
    assert.ok(r.openAfter1s, 'the element must keep its stream for a while after leaving the page');
    assert.ok(!r.openAfter6s, 'the element must disconnect 5 s after leaving the page');
  });
});

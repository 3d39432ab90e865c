// Browser bench of the cameras screen with 16 live tiles.
//
//   node bench/ui_tiles.bench.mjs            (60 s per run; BENCH_SECONDS=20 for a quick look)
//
// Two runs in one headless Chromium at 1280×800: a reference page with 16 demo tiles (static
// placeholders) and a page with 16 live tiles fed by a canvas stream through the player's real
// path (host adapter against a stub on 127.0.0.1). For each it prints the longest task
// (PerformanceObserver "longtask"), the JS heap after the run, and, for the live page, whether the
// tiles scrolled out of view stopped their streams 5 s after leaving and the count of live
// components afterwards. Results are printed as ratios to the reference; the script never fails.
import { launch, serveStatic, UI_DIR, missingBrowser } from '../tests/e2e/lib/browser.mjs';
import { startHostStub } from '../tests/e2e/lib/ui_hoststub.mjs';

const SECONDS = Math.max(5, Math.min(600, Number(process.env.BENCH_SECONDS) || 60));

const observe = () => {
  window.__long = 0;
  window.__longCount = 0;
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) { window.__longCount++; window.__long = Math.max(window.__long, e.duration); }
    }).observe({ type: 'longtask', buffered: true });
  } catch { /* no longtask support */ }
};

async function measure(page, url, seconds) {
  await page.addInitScript(observe);
  await page.goto(url);
  await page.waitForSelector('.tile');
  await page.waitForTimeout(seconds * 1000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage').catch(() => {});
  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  const r = await page.evaluate(() => ({ long: window.__long, count: window.__longCount, tiles: document.querySelectorAll('.tile').length, live: document.querySelectorAll('.tile .player[data-state="live"]').length }));
  return { ...r, heap };
}

const mb = (b) => (b / 1048576).toFixed(1) + ' MB';
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

async function main() {
  const why = missingBrowser();
  if (why) { console.log('ui_tiles: skipped:', why); return; }
  const cams = Array.from({ length: 16 }, (_, i) => ({ name: 'cam-10-0-0-' + (i + 1), label: 'Tile ' + (i + 1), ip: '10.0.0.' + (i + 1), port: 554, path: '/live', has_sub: false, sub_path: '' }));
  const stat = await serveStatic(UI_DIR);
  const stub = await startHostStub({ cameras: cams, consent: 'granted' });
  const browser = await launch();
  try {
    const p1 = await browser.newPage();
    await p1.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
    const ref = await measure(p1, stat.url + '?demo=16', SECONDS);
    await p1.close();

    const p2 = await browser.newPage();
    await p2.addInitScript(() => localStorage.setItem('korvane.lang', 'en'));
    const live = await measure(p2, stub.url, SECONDS);
    // Lazy players: shrink the window, scroll to the end, wait past the 5 s leave delay, count components.
    // A small window makes the grid scroll (the fit falls back under 240 px tiles).
    await p2.setViewportSize({ width: 640, height: 480 });
    await p2.waitForTimeout(500);
    const before = await p2.evaluate(() => document.querySelectorAll('video-stream').length);
    await p2.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await p2.waitForTimeout(6000);
    const after = await p2.evaluate(() => ({
      comps: document.querySelectorAll('video-stream').length,
      gone: (window.__fakeGone || []).length,
      offscreenWithPlayer: [...document.querySelectorAll('.tile')].filter((t) => {
        const r = t.getBoundingClientRect();
        return (r.bottom < -200 || r.top > innerHeight + 200) && t.querySelector('.player');
      }).length,
    }));
    await p2.close();

    console.log(`ui_tiles: ${SECONDS} s per run, 16 tiles, 1280x800`);
    console.log(`  reference (demo placeholders): longest task ${ref.long.toFixed(0)} ms (${ref.count} long tasks), heap ${mb(ref.heap)}`);
    console.log(`  live tiles (canvas streams):   longest task ${live.long.toFixed(0)} ms (${live.count} long tasks), heap ${mb(live.heap)}, live ${live.live}/${live.tiles}`);
    console.log(`  ratio live/reference: longest task ${ratio(live.long, ref.long)}, heap ${ratio(live.heap, ref.heap)}`);
    console.log(`  lazy players: ${before} components before scrolling, ${after.comps} after (${after.gone} stopped); off-screen tiles still holding a player: ${after.offscreenWithPlayer}`);
    console.log(`  off-screen streams stopped: ${after.offscreenWithPlayer === 0 ? 'yes' : 'NO'}`);
  } finally {
    await browser.close();
    await stub.close();
    await stat.close();
  }
}

main().catch((e) => { console.log('ui_tiles: bench error (not a failure):', e?.message || e); });

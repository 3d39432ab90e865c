// Latency of GET /api/cameras while an add waits on a slow camera, against the same requests on
// an idle host. The add holds no lock across the camera probe (the table lock only for the name
// reservation, the registration lock only around go2rtc calls), so listing should not notice it:
// goal within 2x. Prints the figures and the ratios; never fails.
//
// Usage: KRV_HOST_BIN=<build>/src/app/korvane-host node bench/cameras_add_bench.mjs
//        Env: REQUESTS (per phase, default 200), SLOW_MS (the camera's answer delay, 2500; the probe gives up near 4 s).
//
// The host runs with the go2rtc stand-in as bin/go2rtc; the slow camera is a small RTSP server on
// 127.0.0.6 that answers DESCRIBE with 200 and an SDP only after SLOW_MS. Loopback only.
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
process.env.KRV_SOURCE_DIR ||= path.resolve(here, '..');
const { camRoot, startCamHost, startSlowCam } = await import(path.join(here, '../tests/e2e/cameras_common.mjs'));

const REQUESTS = Number(process.env.REQUESTS || 200);
const SLOW_MS = Number(process.env.SLOW_MS || 2500);

async function timeLists(h, n, until = () => true) {
  const ms = [];
  for (let i = 0; i < n && until(); i++) {
    const t = process.hrtime.bigint();
    const r = await h.api.list();
    if (r.status !== 200) throw new Error(`list: ${r.status} ${r.body}`);
    ms.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return ms;
}

const pct = (a, p) => {
  const s = [...a].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (v) => v.toFixed(3);

let h, cam;
try {
  if (!process.env.KRV_HOST_BIN) throw new Error('KRV_HOST_BIN is not set');
  cam = await startSlowCam({ ip: '127.0.0.6', delayMs: SLOW_MS });
  h = await startCamHost(camRoot('krv-add-bench-'));
  await timeLists(h, 20); // warm-up

  // Idle figures before and after the add, so drift of a shared machine hits both sides.
  const idle = await timeLists(h, Math.ceil(REQUESTS / 2));

  let addDone = false;
  const t0 = Date.now();
  const add = h.api.add({ ip: '127.0.0.6', port: cam.port, main: '/slow' }).then((r) => { addDone = true; return r; });
  await new Promise((r) => setTimeout(r, 100)); // the add is in its probe
  const busy = await timeLists(h, REQUESTS, () => !addDone && Date.now() - t0 < SLOW_MS - 200);
  const res = await add;
  idle.push(...(await timeLists(h, Math.floor(REQUESTS / 2))));

  console.log(`cameras_add_bench: GET /api/cameras, ${idle.length} idle and ${busy.length} during an add (camera answers after ${SLOW_MS} ms)`);
  console.log(`  idle:      median ${fmt(pct(idle, 50))} ms  p95 ${fmt(pct(idle, 95))} ms`);
  console.log(`  during add: median ${fmt(pct(busy, 50))} ms  p95 ${fmt(pct(busy, 95))} ms`);
  console.log(`  add answered ${res.status} after ${Date.now() - t0} ms${busy.length < REQUESTS ? ' (window ended with the add)' : ''}`);
  if (busy.length) {
    console.log(`  ratio median ${fmt(pct(busy, 50) / pct(idle, 50))}x  p95 ${fmt(pct(busy, 95) / pct(idle, 95))}x  (goal <= 2x)`);
  } else {
    console.log('  ratio: no request completed while the add was running');
  }
} catch (e) {
  console.log(`cameras_add_bench: not measured: ${e.message}`);
} finally {
  await h?.stop();
  cam?.close();
}

// A stand-in for the host's local API, enough for the interface: health,
// consent, usage reports, the camera list with add/edit/delete, the cloud
// relays of homes and view tickets (404 until a test sets `sites`), and a fake
// "video-stream" component under /go2rtc/. It serves ui/ for everything else.
// Listens on 127.0.0.1 only.
import { serveStatic, UI_DIR } from './browser.mjs';

// The fake component draws a moving canvas into its <video>. Which modes
// deliver pictures is set per page through window.__fakeModes (default both).
const FAKE_COMPONENT = `
const WS_OPEN = 1, WS_CLOSED = 3;
class FakeVideoStream extends HTMLElement {
  constructor() { super(); this.mode = 'webrtc'; this._src = ''; this.wsState = WS_CLOSED; this.pcState = WS_CLOSED; this.pc = null; this.ws = null; }
  set src(v) { this._src = String(v).replace(/^http/, 'ws'); }
  get src() { return this._src; }
  connectedCallback() {
    (window.__fakeLog ||= []).push({ mode: this.mode, src: this._src, at: performance.now() });
    this.video = document.createElement('video');
    this.video.muted = true; this.video.playsInline = true;
    this.appendChild(this.video);
    const modes = window.__fakeModes || ['webrtc', 'mse'];
    if (!modes.includes(this.mode)) return;
    const c = document.createElement('canvas'); c.width = 320; c.height = 180;
    const g = c.getContext('2d'); let n = 0;
    this._timer = setInterval(() => { g.fillStyle = 'hsl(' + (n++ * 7 % 360) + ',60%,40%)'; g.fillRect(0, 0, 320, 180); g.fillStyle = '#fff'; g.fillText(String(n), 10, 20); }, 50);
    this.video.srcObject = c.captureStream(20);
    this.video.play().catch(() => {});
    this.wsState = WS_OPEN;
  }
  ondisconnect() { clearInterval(this._timer); this.wsState = WS_CLOSED; }
  disconnectedCallback() { this.ondisconnect(); (window.__fakeGone ||= []).push(this.mode); }
}
if (!customElements.get('video-stream')) customElements.define('video-stream', FakeVideoStream);
`;

// A remote-view component with scripted socket behaviour (window.__remote):
// "handover": WebRTC video starts, then the component closes its own socket
// (as the real one does); "drop": the socket closes unexpectedly; "freeze": as
// "handover", but the first view's frames stop after 2 s (its picture stays).
const FAKE_REMOTE = `
const WS_OPEN = 1, WS_CLOSED = 3;
class FakeRemote extends HTMLElement {
  constructor() { super(); this.mode = 'webrtc'; this.wsState = WS_CLOSED; this.pcState = WS_CLOSED; this.ws = null; this.pc = null; this.pcConfig = { bundlePolicy: 'max-bundle' }; }
  set src(v) { this._src = v; }
  get src() { return this._src; }
  onclose() { if (this.wsState === WS_CLOSED) return false; this.wsState = WS_CLOSED; return true; }
  connectedCallback() {
    (window.__remoteLog ||= []).push({ src: this._src, pcConfig: this.pcConfig, visibilityCheck: this.visibilityCheck });
    this.video = document.createElement('video'); this.video.muted = true; this.appendChild(this.video);
    this.ws = {}; this.wsState = WS_OPEN;
    const how = window.__remote || 'handover';
    this._t = setTimeout(() => {
      if (how === 'drop') { this.onclose(); return; }
      const c = document.createElement('canvas'); c.width = 160; c.height = 90; const g = c.getContext('2d'); let n = 0;
      this._i = setInterval(() => { g.fillStyle = 'hsl(' + (n++ * 9 % 360) + ',50%,50%)'; g.fillRect(0, 0, 160, 90); }, 50);
      this.video.srcObject = c.captureStream(20); this.video.play().catch(() => {});
      if (how === 'freeze' && (window.__remoteLog || []).length === 1) setTimeout(() => clearInterval(this._i), 2000);
      this.pcState = WS_OPEN; this.wsState = WS_CLOSED; this.ws = null; this.onclose();
    }, 300);
  }
  ondisconnect() { clearTimeout(this._t); clearInterval(this._i); }
  disconnectedCallback() { this.ondisconnect(); }
}
if (!customElements.get('video-stream')) customElements.define('video-stream', FakeRemote);
`;

export async function startHostStub(opts = {}) {
  const state = {
    health: { status: 'ok', go2rtc: true, version: '0.5.1', data_newer: false, go2rtc_restarts: 0, detect_running: 0, clip_recorders: 0, clip_reconnects: 0 },
    consent: opts.consent ?? 'none',
    cameras: [...(opts.cameras || [])],
    account: { state: 'none' },
    sessionLost: false,
    requests: [],
    funnel: [],
    views: [],
    consentPosts: 0,
    consentFail: 0,
    sites: null,
    ticket: null,
    tickets: [],
  };
  const json = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', ...headers });
    res.end(body === undefined ? '' : JSON.stringify(body));
  };
  const readBody = (req) => new Promise((resolve) => {
    let s = '';
    req.on('data', (d) => { s += d; if (s.length > 65536) req.destroy(); });
    req.on('end', () => { try { resolve(s ? JSON.parse(s) : null); } catch { resolve(undefined); } });
  });
  const view = (c) => ({ name: c.name, label: c.label, ip: c.ip, port: c.port, path: c.path, has_sub: c.has_sub, sub_path: c.sub_path });

  async function api(req, res) {
    const u = new URL(req.url, 'http://x');
    const p = u.pathname;
    // A suite's own routes answer first (`opts.extra(req, res, u)` returns true when it did).
    if (opts.extra && (await opts.extra(req, res, u))) return true;
    if (p === '/go2rtc/video-stream.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(FAKE_COMPONENT);
      return true;
    }
    if (p === '/fake/remote.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(FAKE_REMOTE);
      return true;
    }
    if (!p.startsWith('/api/')) return false;
    state.requests.push(req.method + ' ' + p);
    if (state.sessionLost && p !== '/api/health') { json(res, 401, { error: 'нужна сессия', code: 'SESSION_REQUIRED' }); return true; }
    if (state.health.service && state.health.is_owner === false && p !== '/api/health') { json(res, 403, { error: 'только владелец', code: 'OWNER_ONLY' }); return true; }
    const body = req.method === 'GET' || req.method === 'DELETE' ? null : await readBody(req);
    if (p === '/api/health') return json(res, 200, state.health), true;
    if (p === '/api/consent' && req.method === 'GET') return json(res, 200, { state: state.consent }), true;
    if (p === '/api/consent' && req.method === 'POST') {
      state.consentPosts++;
      if (state.consentFail > 0) { state.consentFail--; return json(res, 500, { error: 'не удалось сохранить выбор', code: 'consent_save_failed' }), true; }
      state.consent = body.answer;
      res.writeHead(204).end();
      return true;
    }
    if (p === '/api/funnel/ui') { state.funnel.push(body); res.writeHead(204).end(); return true; }
    if (p === '/api/funnel/view') { state.views.push(body); res.writeHead(204).end(); return true; }
    if (p === '/api/account') return json(res, 200, state.account), true;
    if (state.sites !== null && p === '/api/cloud/sites' && req.method === 'GET') return json(res, 200, state.sites), true;
    if (state.sites !== null && p === '/api/cloud/view-tickets' && req.method === 'POST') {
      state.tickets.push(body);
      return json(res, 201, state.ticket ?? {}), true;
    }
    if (p === '/api/cameras' && req.method === 'GET') return json(res, 200, [...state.cameras].sort((a, b) => (a.name < b.name ? -1 : 1)).map(view)), true;
    if (p === '/api/cameras' && req.method === 'POST') {
      if (!body || typeof body !== 'object') return json(res, 400, { error: 'некорректный JSON', code: 'invalid_input' }), true;
      state.lastAdd = body;
      if (!/^(10|127|192\.168)\./.test(body.ip || '')) return json(res, 400, { error: 'нужен IPv4-адрес камеры из локальной сети', code: 'not_private', field: 'ip' }), true;
      if (body.pass === 'wrong') return json(res, 422, { error: 'камера отвергла пароль', code: 'auth_failed' }), true;
      const base = 'cam-' + body.ip.replaceAll('.', '-');
      let name = base;
      for (let k = 2; state.cameras.some((c) => c.name === name); k++) name = base + '-' + k;
      const cam = { name, label: (body.name || '').trim(), ip: body.ip, port: body.port || 554, path: body.main || '/live', has_sub: Boolean(body.sub), sub_path: body.sub || '' };
      state.cameras.push(cam);
      return json(res, 201, view(cam)), true;
    }
    const m = /^\/api\/cameras\/([^/]+)$/.exec(p);
    if (m) {
      const name = decodeURIComponent(m[1]);
      const cam = state.cameras.find((c) => c.name === name);
      if (!cam) return json(res, 404, { error: 'камера не найдена', code: 'CAMERA_NOT_FOUND' }), true;
      if (req.method === 'DELETE') {
        state.cameras = state.cameras.filter((c) => c !== cam);
        return json(res, 200, { status: 'deleted' }), true;
      }
      if (req.method === 'PATCH') {
        state.lastPatch = body;
        if (body.label !== undefined) cam.label = body.label;
        if (body.port !== undefined) cam.port = body.port;
        if (body.remove_sub) { cam.has_sub = false; cam.sub_path = ''; }
        return json(res, 200, view(cam)), true;
      }
    }
    json(res, 404, { error: 'не найдено' });
    return true;
  }
  const srv = await serveStatic(UI_DIR, api);
  return { ...srv, state };
}

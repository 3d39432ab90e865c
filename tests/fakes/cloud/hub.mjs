// The fake cloud's signalling hub: the WebSocket upgrade at /api/v1/host/ws for hosts, and
// /viewer for pages that play a viewer (each page socket is one session, its `m` payloads
// relayed by `sid`). Controls under /__fake/hub/:
//   refuse {status, body, endless, drop, silence, times}  the next upgrades: refused with that
//          status and body (endless: the body never ends), dropped before any reply, or held
//   auto {envs}          envelopes sent on every new host connection, right after the upgrade
//   send {env | text, conn?, count?}   an envelope (or raw text) to the newest (or that) connection
//   ping {data}, close {code, reason}, drop   on the newest connection (drop: TCP cut)
//   state                upgrades (headers), connections (texts received, texts sent, pongs,
//                        close code, views: sessions the host said "opened" for that neither
//                        side has closed since)
//   clear                drops refusals and auto envelopes
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('ws');

export function createHub({ json, err }) {
  const st = { upgrades: [], refusals: [], auto: [], conns: [], viewers: new Map() };
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
  const newest = () => [...st.conns].reverse().find((c) => !c.closed);
  const send = (c, v) => {
    if (!c || c.ws.readyState !== 1) return;
    const text = typeof v === 'string' ? v : JSON.stringify(v);
    c.sent.push(text);
    if (v && v.t === 'close') c.open.delete(v.sid);
    c.ws.send(text);
  };

  function refuse(sock, r) {
    sock.on('error', () => {});
    if (r.drop) return sock.destroy();
    if (r.silence) return;
    const phrase = http.STATUS_CODES[r.status] || 'Unknown';
    if (r.endless) {
      sock.write(`HTTP/1.1 ${r.status} ${phrase}\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n`);
      sock.write(r.body || '{"pad":"');
      const chunk = Buffer.alloc(64 * 1024, 0x78);
      const pump = () => { while (!sock.destroyed && sock.write(chunk)); };
      sock.on('drain', pump);
      pump();
      return;
    }
    const b = r.body ?? '';
    sock.end(`HTTP/1.1 ${r.status} ${phrase}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(b)}\r\nConnection: close\r\n\r\n${b}`);
  }

  function fromHost(c, text) {
    let e;
    try { e = JSON.parse(text); } catch { return; }
    if (e && e.t === 'opened') c.open.add(e.sid);
    if (e && e.t === 'close') c.open.delete(e.sid);
    const v = e && st.viewers.get(e.sid);
    if (!v) return;
    if (e.t === 'msg' && e.m) v.send(JSON.stringify(e.m));
    if (e.t === 'opened') v.send(JSON.stringify({ type: 'opened' }));
    if (e.t === 'close') { st.viewers.delete(e.sid); v.close(4000, String(e.reason || '').slice(0, 100)); }
  }

  function host(req, sock, head) {
    st.upgrades.push({ headers: req.headers, rawHeaders: req.rawHeaders, t: Date.now() });
    const r = st.refusals[0];
    if (r) {
      if (--r.times <= 0) st.refusals.shift();
      return refuse(sock, r);
    }
    wss.handleUpgrade(req, sock, head, (ws) => {
      const c = { id: st.conns.length + 1, recv: [], sent: [], pongs: [], closed: false, code: 0, ws, open: new Set() };
      st.conns.push(c);
      ws.on('message', (d, bin) => {
        if (bin) return;
        c.recv.push(d.toString());
        fromHost(c, d.toString());
      });
      ws.on('pong', (d) => c.pongs.push({ data: d.toString(), t: Date.now() }));
      ws.on('close', (code) => { c.closed = true; c.code = code; c.open.clear(); });
      ws.on('error', () => {});
      for (const e of st.auto) send(c, e);
    });
  }

  // A page: /viewer?sid=S&camera_id=C&quality=Q[&kind=data&cameras=a,b&clips=1]
  function viewer(req, sock, head, url) {
    wss.handleUpgrade(req, sock, head, (ws) => {
      const q = url.searchParams;
      const sid = q.get('sid') || `v${Date.now()}`;
      st.viewers.set(sid, ws);
      const open = { t: 'open', sid };
      for (const k of ['camera_id', 'quality', 'kind']) if (q.get(k)) open[k] = q.get(k);
      if (q.get('cameras')) open.cameras = q.get('cameras').split(',');
      if (q.get('clips')) open.clips = true;
      send(newest(), open);
      ws.on('message', (d, bin) => {
        if (bin) return;
        let m;
        try { m = JSON.parse(d.toString()); } catch { return; }
        send(newest(), { t: 'msg', sid, m: { type: String(m.type), value: String(m.value ?? '') } });
      });
      ws.on('close', () => {
        if (st.viewers.get(sid) === ws) { st.viewers.delete(sid); send(newest(), { t: 'close', sid }); }
      });
      ws.on('error', () => {});
    });
  }

  return {
    state: st,
    // True when the upgrade was ours.
    upgrade(req, sock, head) {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/api/v1/host/ws') { host(req, sock, head); return true; }
      if (url.pathname === '/viewer') { viewer(req, sock, head, url); return true; }
      return false;
    },
    control(p, j, res) {
      if (!p.startsWith('hub/')) return false;
      const c = j.conn ? st.conns.find((x) => x.id === j.conn) : newest();
      switch (p.slice(4)) {
        case 'refuse': st.refusals.push({ times: 1, ...j }); return json(res, 200, {}), true;
        case 'auto': st.auto = j.envs || []; return json(res, 200, {}), true;
        case 'clear': st.refusals = []; st.auto = []; return json(res, 200, {}), true;
        case 'send':
          if (!c) return err(res, 409, 'no connection'), true;
          for (let i = 0; i < (j.count || 1); i++) send(c, j.text !== undefined ? j.text : j.env);
          return json(res, 200, { conn: c.id }), true;
        case 'ping':
          if (!c) return err(res, 409, 'no connection'), true;
          c.ws.ping(Buffer.from(j.data || ''));
          return json(res, 200, { conn: c.id }), true;
        case 'close':
          if (!c) return err(res, 409, 'no connection'), true;
          c.ws.close(j.code || 1000, j.reason || '');
          return json(res, 200, { conn: c.id }), true;
        case 'drop':
          if (!c) return err(res, 409, 'no connection'), true;
          c.ws._socket.destroy();
          return json(res, 200, { conn: c.id }), true;
        case 'state':
          return json(res, 200, {
            upgrades: st.upgrades,
            conns: st.conns.map(({ ws, open, ...rest }) => ({ ...rest, views: open.size })),
          }), true;
        default:
          return err(res, 404, 'unknown hub control'), true;
      }
    },
  };
}

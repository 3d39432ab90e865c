// A stand-in for the maker's cloud, for tests only: the device API under /api/v1, the sign-in
// service under /api/auth and the usage-event receiver /api/desktop-funnel, with exactly the
// members, statuses and codes the host relies on. Control calls live under /__fake/.
//
// Import it (`startFakeCloud()`) from node tests, or run it as a program
// (`node cloud.mjs [port]`): it then prints "LISTEN <port>" on stdout and is driven through
// /__fake/ only. It listens on 127.0.0.1 only.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import crypto from 'node:crypto';
import { createSyncModel } from './sync.mjs';
import { accountState, accountRoute, accountControl } from './accounts.mjs';
import { createHub } from './hub.mjs';

const rnd = (n = 12) => crypto.randomBytes(n).toString('hex');

export function createFakeCloud() {
  const st = {
    log: [],            // every request: method, path, headers, body (latin1), t (ms, monotonic)
    scripts: [],        // {method, path, status, headers, body, delayMs, silence, times}
    config: { login_required: false, password_login: false },
    pairings: new Map(), // device_code -> {userCode, state, interval, expiresIn, hostId}
    hosts: new Map(),    // hostId -> {revoked, removed}
    access: new Map(),   // access token -> {hostId, expired}
    refresh: new Map(),  // refresh token -> hostId (unused ones)
    usedRefresh: new Set(),
    usedBy: new Map(),   // used refresh token -> hostId
    reuseRevokes: false, // a re-used refresh token revokes the device
    held: [],            // replies of `hold` scripts, sent by /__fake/release
    funnel: [],          // parsed bodies of /api/desktop-funnel
    funnelStatus: 202,
    users: new Map([['user@example.com', { password: 'secret', verified: true }]]),
    base: '',
    acc: accountState(), // homes, computers, user tokens, relays (accounts.mjs)
  };

  function issue(hostId) {
    const a = 'acc-' + rnd(); const r = 'ref-' + rnd();
    st.access.set(a, { hostId, expired: false });
    st.refresh.set(r, hostId);
    return { access_token: a, refresh_token: r };
  }

  const json = (res, status, obj, headers = {}) => {
    const b = obj === undefined ? '' : JSON.stringify(obj);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(b), ...headers });
    res.end(b);
  };
  const err = (res, status, code, message = code, extra = {}) => json(res, status, { code, message, ...extra });

  // Header rules of the host's requests: Accept and User-Agent always, Content-Type exactly
  // when there is a body.
  function headerFault(req, body) {
    if (req.headers.accept !== 'application/json') return 'Accept';
    if (!String(req.headers['user-agent'] || '').startsWith('korvane-host/')) return 'User-Agent';
    const hasBody = body.length > 0;
    if (hasBody !== (req.headers['content-type'] === 'application/json')) return 'Content-Type';
    return '';
  }

  function hostOf(req, res) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    const tok = m && st.access.get(m[1]);
    if (!tok) { err(res, 401, 'UNAUTHORIZED'); return null; }
    const h = st.hosts.get(tok.hostId);
    if (!h || h.revoked) { err(res, 401, 'DEVICE_REVOKED'); return null; }
    if (tok.expired) { err(res, 401, 'TOKEN_EXPIRED'); return null; }
    return tok.hostId;
  }

  const sync = createSyncModel({ json, err, hostOf });
  const hub = createHub({ json, err });

  function approve(p) {
    const hostId = 'host-' + rnd(4);
    st.hosts.set(hostId, { revoked: false, removed: false });
    p.state = 'approved'; p.hostId = hostId;
  }

  function route(req, res, url, body) {
    const p = url.pathname;
    let j = {};
    try { j = body.length ? JSON.parse(body.toString('utf8')) : {}; } catch { j = null; }
    if (p.startsWith('/api/') && req.method !== 'GET' && req.method !== 'DELETE' && j === null)
      return err(res, 400, 'VALIDATION', 'bad json');
    if (accountRoute(st, req, res, url, body, j, { json, err, hostOf })) return;

    if (req.method === 'GET' && p === '/api/v1/client-config') return json(res, 200, st.config);
    if (req.method === 'POST' && p === '/api/v1/pairing/start') {
      if (!j.client_name || j.platform !== 'windows' || !j.app_version || !j.install_id)
        return err(res, 400, 'VALIDATION');
      const dc = 'dev-' + rnd(); const uc = rnd(3).toUpperCase();
      st.pairings.set(dc, { userCode: uc, state: 'pending', interval: 1, clientName: j.client_name });
      return json(res, 200, {
        device_code: dc, user_code: uc,
        verification_uri: st.base + '/pair', verification_uri_complete: st.base + '/pair?code=' + uc,
        expires_in: 600, interval: st.pairInterval ?? 1,
      });
    }
    if (req.method === 'POST' && p === '/api/v1/pairing/token') {
      const pr = st.pairings.get(j.device_code);
      if (!pr) return err(res, 400, 'PAIRING_NOT_FOUND');
      switch (pr.state) {
        case 'pending': return err(res, 400, 'PAIRING_PENDING');
        case 'denied': return err(res, 400, 'PAIRING_DENIED');
        case 'expired': return err(res, 400, 'PAIRING_EXPIRED');
        case 'slow': pr.state = 'pending'; return err(res, 400, 'PAIRING_SLOW_DOWN', 'slow', { interval: pr.interval });
        case 'done': return err(res, 400, 'PAIRING_NOT_FOUND');
        case 'approved': {
          pr.state = 'done';
          return json(res, 200, {
            ...issue(pr.hostId),
            host: { id: pr.hostId, name: pr.clientName, site: { name: pr.siteName ?? 'Дом' } },
            account: { email_masked: pr.emailMasked ?? 'u***@example.com' },
            scopes: st.scopes ?? ['view'],
          });
        }
      }
    }
    if (req.method === 'POST' && p === '/api/v1/device/token') {
      const r = j.refresh_token;
      if (st.usedRefresh.has(r)) {
        // A cloud that takes a re-used refresh token for a stolen one ends the device's link.
        if (!st.reuseRevokes) return err(res, 401, 'REFRESH_TOKEN_REUSED');
        const h = st.hosts.get(st.usedBy.get(r));
        if (h) h.revoked = true;
        return err(res, 401, 'DEVICE_REVOKED');
      }
      const hostId = st.refresh.get(r);
      if (!hostId) return err(res, 401, 'INVALID_REFRESH_TOKEN');
      const h = st.hosts.get(hostId);
      if (!h || h.revoked) return err(res, 401, 'DEVICE_REVOKED');
      st.refresh.delete(r); st.usedRefresh.add(r); st.usedBy.set(r, hostId);
      return json(res, 200, issue(hostId));
    }
    if (req.method === 'POST' && p === '/api/v1/host/web-login') {
      if (!hostOf(req, res)) return;
      if (!['/plans', '/homes', '/billing'].includes(j.next)) return err(res, 400, 'VALIDATION');
      return json(res, 200, { url: st.base + '/auto-login#t=' + rnd() });
    }
    if (req.method === 'DELETE' && p === '/api/v1/host/self') {
      const hostId = hostOf(req, res);
      if (!hostId) return;
      st.hosts.get(hostId).removed = true; st.hosts.get(hostId).revoked = true;
      res.writeHead(204); return res.end();
    }
    if (req.method === 'GET' && p === '/api/v1/ping') {
      if (!hostOf(req, res)) return;
      return json(res, 200, { ok: true });
    }
    if (req.method === 'POST' && (p === '/api/auth/login' || p === '/api/auth/register')) {
      const u = st.users.get(j.email);
      if (p === '/api/auth/register') {
        if (u) return err(res, 409, 'USER_EXISTS');
        st.users.set(j.email, { password: j.password, verified: false });
        return json(res, 201, { ok: true });
      }
      if (!u || u.password !== j.password) return err(res, 401, 'INVALID_CREDENTIALS');
      return json(res, 200, { accessToken: 'user-' + rnd(), user: { emailVerified: u.verified } });
    }
    if (sync.route(req, res, p, j)) return;
    if (req.method === 'POST' && p === '/api/desktop-funnel') {
      st.funnel.push(j);
      res.writeHead(st.funnelStatus); return res.end();
    }
    err(res, 404, 'NOT_FOUND');
  }

  function control(req, res, url, body) {
    let j = {};
    try { j = body.length ? JSON.parse(body.toString('utf8')) : {}; } catch { return err(res, 400, 'bad json'); }
    const p = url.pathname.slice('/__fake/'.length);
    const latest = () => [...st.pairings.values()].filter((x) => x.state === 'pending' || x.state === 'slow').pop();
    const pick = () => (j.user_code ? [...st.pairings.values()].find((x) => x.userCode === j.user_code) : latest());
    if (accountControl(st, p, j, res, { json })) return;
    switch (p) {
      case 'log': return json(res, 200, st.log);
      case 'clear-log': st.log.length = 0; st.funnel.length = 0; return json(res, 200, {});
      case 'script': st.scripts.push({ times: 1, ...j }); return json(res, 200, {});
      case 'clear-scripts': st.scripts.length = 0; return json(res, 200, {});
      case 'config': st.config = j; return json(res, 200, {});
      case 'funnel': return json(res, 200, st.funnel);
      case 'funnel-status': st.funnelStatus = j.status; return json(res, 200, {});
      case 'approve': case 'deny': case 'expire': case 'slow': {
        const pr = pick();
        if (!pr) return err(res, 404, 'no pairing');
        if (p === 'approve') approve(pr);
        else if (p === 'deny') pr.state = 'denied';
        else if (p === 'expire') pr.state = 'expired';
        else { pr.state = 'slow'; pr.interval = j.interval ?? 10; }
        return json(res, 200, { user_code: pr.userCode, host_id: pr.hostId });
      }
      case 'pair-interval': st.pairInterval = j.interval; return json(res, 200, {});
      case 'link': { // a linked device without a pairing: its tokens
        const hostId = 'host-' + rnd(4);
        st.hosts.set(hostId, { revoked: false, removed: false });
        return json(res, 200, { host_id: hostId, ...issue(hostId) });
      }
      case 'revoke': for (const [id, h] of st.hosts) if (!j.host_id || j.host_id === id) h.revoked = true; return json(res, 200, {});
      case 'expire-access': for (const t of st.access.values()) t.expired = true; return json(res, 200, {});
      case 'reuse-revokes': st.reuseRevokes = j.on ?? true; return json(res, 200, {});
      case 'release': { const n = st.held.length; st.held.splice(0).forEach((f) => f()); return json(res, 200, { released: n }); }
      case 'state': return json(res, 200, {
        hosts: Object.fromEntries(st.hosts), usedRefresh: [...st.usedRefresh], refresh: [...st.refresh.keys()],
      });
    }
    if (sync.control(p, j, res)) return;
    if (hub.control(p, j, res)) return;
    if (p === 'tls') {
      // One more listener over TLS ({cert, key}: PEM file paths), serving the same API and hub.
      const tls = https.createServer({ cert: fs.readFileSync(j.cert), key: fs.readFileSync(j.key) },
        server.listeners('request')[0]);
      tls.on('upgrade', server.listeners('upgrade')[0]);
      tls.on('tlsClientError', () => {});
      tlsServers.push(tls);
      tls.listen(0, '127.0.0.1', () => json(res, 200, { port: tls.address().port }));
      return;
    }
    err(res, 404, 'unknown control');
  }

  const t0 = process.hrtime.bigint();
  const tlsServers = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://x');
      if (url.pathname.startsWith('/__fake/')) return control(req, res, url, body);
      const entry = {
        method: req.method, path: url.pathname + url.search, headers: req.headers,
        rawHeaders: req.rawHeaders, body: body.toString('latin1'),
        t: Number((process.hrtime.bigint() - t0) / 1000000n),
      };
      st.log.push(entry);
      // A client that gives up before the reply is complete (a delayed or silent script).
      res.on('close', () => { if (!res.writableFinished) entry.aborted = true; });
      const i = st.scripts.findIndex((s) => (s.path === url.pathname || (s.pathRe && new RegExp(s.pathRe).test(url.pathname)))
        && (!s.method || s.method === req.method));
      if (i >= 0) {
        const s = st.scripts[i];
        if (--s.times <= 0) st.scripts.splice(i, 1);
        s.headers = { ...(s.headers || {}) };
        if (s.silence) return; // never answers; the socket stays open
        // `pass`: the fake's own route handles the request now (a token refresh rotates at
        // once) and only its reply is held back or delayed.
        let passed = null;
        if (s.pass) {
          passed = { status: 200, headers: {}, body: '' };
          const cap = {
            writeHead(status, h) { passed.status = status; Object.assign(passed.headers, h || {}); return cap; },
            write(b) { passed.body += b; return true; },
            end(b) { if (b !== undefined) passed.body += b; },
          };
          route(req, cap, url, body);
        }
        const send = () => {
          if (passed) { res.writeHead(passed.status, passed.headers); res.end(passed.body); return; }
          if (s.endless) { // a body that never ends
            res.writeHead(s.status ?? 200, { 'Content-Type': 'application/json', ...(s.headers || {}) });
            res.write('{"pad":"');
            const chunk = Buffer.alloc(64 * 1024, 0x78);
            const pump = () => { while (res.write(chunk)); };
            res.on('drain', pump); pump();
            req.socket.on('close', () => res.off('drain', pump));
            return;
          }
          let b = s.body ?? '';
          if (s.bodySize) b = '{"pad":"' + 'x'.repeat(s.bodySize) + '"}';
          res.writeHead(s.status ?? 200, { 'Content-Length': Buffer.byteLength(b), ...(s.headers || {}) });
          res.end(b);
        };
        if (s.gather) { // parks matching requests until `gather` of them wait, then answers all
          (s.parked ??= []).push(send);
          if (s.parked.length >= s.gather) s.parked.splice(0).forEach((f) => f());
          return;
        }
        if (s.hold) { st.held.push(send); return; }
        if (s.delayMs) setTimeout(send, s.delayMs); else send();
        return;
      }
      const fault = url.pathname.startsWith('/api/') ? headerFault(req, body) : '';
      if (fault) return err(res, 400, 'BAD_HEADERS', fault);
      route(req, res, url, body);
    });
  });

  server.on('upgrade', (req, sock, head) => {
    if (!hub.upgrade(req, sock, head)) sock.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  });

  return {
    state: st, server, sync: sync.state, hub: hub.state,
    async listen(port = 0) {
      await new Promise((r) => server.listen(port, '127.0.0.1', r));
      this.port = server.address().port;
      this.url = `http://127.0.0.1:${this.port}`;
      st.base = this.url;
      return this;
    },
    close() {
      for (const t of tlsServers) { t.closeAllConnections?.(); t.close(); }
      server.closeAllConnections?.();
      return new Promise((r) => server.close(r));
    },
    requests(path) { return st.log.filter((e) => !path || e.path === path); },
    // Resolves once a request for path has arrived count times (bounded by timeoutMs).
    async waitFor(path, { count = 1, timeoutMs = 20000 } = {}) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        const got = this.requests(path);
        if (got.length >= count) return got;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error(`fake cloud: no ${count}× ${path} within ${timeoutMs} ms; got ${st.log.map((e) => e.path).join(', ')}`);
    },
    script(s) { st.scripts.push({ times: 1, ...s }); },
    approve(userCode) {
      const pr = [...st.pairings.values()].find((x) => (userCode ? x.userCode === userCode : x.state === 'pending'));
      if (pr) approve(pr);
      return pr;
    },
    revokeAll() { for (const h of st.hosts.values()) h.revoked = true; },
  };
}

export async function startFakeCloud(port = 0) {
  return createFakeCloud().listen(port);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const f = await startFakeCloud(Number(process.argv[2] || 0));
  process.stdout.write(`LISTEN ${f.port}\n`);
  process.on('SIGTERM', () => process.exit(0));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

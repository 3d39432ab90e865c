// The account side of the fake cloud: users with their homes ("sites") and computers, the
// host limit and the verified flag, the user-token calls of the password sign-in (sites,
// pairing approval, host deletion, me, verification mail) and the host-token relays
// (subscription, view tickets). cloud.mjs hands every request here first.
import crypto from 'node:crypto';

const rnd = (n = 8) => crypto.randomBytes(n).toString('hex');
const maskEmail = (e) => { const at = e.lastIndexOf('@'); return at > 0 ? [...e][0] + '***' + e.slice(at) : '***'; };

export function accountState() {
  return {
    userTokens: new Map(),  // user access token -> e-mail
    sites: [],              // {id, name, owner (e-mail), hosts: [{id, name, platform, online, paired}]}
    hostLimit: 0,           // computers per account; 0: no limit
    sitesRaw: null,         // bytes GET /sites answers the host token with, when set
    subscriptionRaw: '{"active":true,"plan":"Семейный","cameras_used":3,"cameras_limit":8,"period_end":"2027-01-31T00:00:00Z","price":{"amount":1.50,"currency":"EUR"}}',
    tickets: [],            // parsed bodies of POST /view/tickets
    mails: [],              // addresses the verification mail was sent to
  };
}

// The e-mail of the request's user token, or null after a 401.
function userOf(st, req, res, err) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  const email = m && st.acc.userTokens.get(m[1]);
  if (!email) { err(res, 401, 'UNAUTHORIZED'); return null; }
  return email;
}

function hostTokenOf(st, req) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  return m && st.access.get(m[1]);
}

const sitesOf = (st, email) => st.acc.sites.filter((s) => s.owner === email);
const view = (s, selfId) => ({
  id: s.id, name: s.name,
  hosts: s.hosts.map((h) => ({ ...h, ...(selfId !== undefined ? { is_self: h.id === selfId } : {}) })),
});

// Handles the request when it is one of this module's; true when answered.
export function accountRoute(st, req, res, url, body, j, { json, err, hostOf }) {
  const p = url.pathname;
  const a = st.acc;
  if (req.method === 'POST' && p === '/api/auth/login') {
    if (j === null) return err(res, 400, 'VALIDATION'), true;
    const u = st.users.get(j.email);
    if (!u || u.password !== j.password) return err(res, 401, 'INVALID_CREDENTIALS'), true;
    const tok = 'user-' + rnd();
    a.userTokens.set(tok, j.email);
    return json(res, 200, { accessToken: tok, user: { email: j.email, emailVerified: !!u.verified } }), true;
  }
  if (req.method === 'POST' && p === '/api/auth/verification/send') {
    a.mails.push(j && j.email);
    res.writeHead(202); res.end();
    return true;
  }
  if (req.method === 'GET' && p === '/api/v1/me') {
    const email = userOf(st, req, res, err);
    if (!email) return true;
    return json(res, 200, { email, email_verified: !!st.users.get(email)?.verified }), true;
  }
  if (req.method === 'GET' && p === '/api/v1/sites') {
    const ht = hostTokenOf(st, req);
    if (ht) {
      if (!hostOf(req, res)) return true;
      if (a.sitesRaw !== null) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(a.sitesRaw) });
        res.end(a.sitesRaw);
        return true;
      }
      const mine = a.sites.find((s) => s.hosts.some((h) => h.id === ht.hostId));
      return json(res, 200, { sites: mine ? sitesOf(st, mine.owner).map((s) => view(s, ht.hostId)) : [] }), true;
    }
    const email = userOf(st, req, res, err);
    if (!email) return true;
    return json(res, 200, { sites: sitesOf(st, email).map((s) => view(s)) }), true;
  }
  let m = /^\/api\/v1\/pairing\/([^/]+)\/approve$/.exec(p);
  if (req.method === 'POST' && m) {
    const email = userOf(st, req, res, err);
    if (!email) return true;
    const u = st.users.get(email);
    if (!u.verified) return err(res, 403, 'EMAIL_NOT_VERIFIED'), true;
    const code = decodeURIComponent(m[1]);
    const pr = [...st.pairings.values()].find((x) => x.userCode === code);
    if (!pr) return err(res, 404, 'PAIRING_NOT_FOUND'), true;
    if (pr.state === 'expired') return err(res, 410, 'PAIRING_EXPIRED'), true;
    const mine = sitesOf(st, email);
    const count = mine.reduce((n, s) => n + s.hosts.length, 0);
    if (a.hostLimit && count >= a.hostLimit) return err(res, 409, 'HOST_LIMIT'), true;
    let site;
    if (j.site_id !== undefined) {
      site = mine.find((s) => s.id === j.site_id);
      if (!site) return err(res, 404, 'SITE_NOT_FOUND'), true;
    } else {
      site = !j.new_site_name && mine.length ? mine[0]
        : { id: 'site-' + rnd(4), name: j.new_site_name || 'Мой дом', owner: email, hosts: [] };
      if (!a.sites.includes(site)) a.sites.push(site);
    }
    const hostId = 'host-' + rnd(4);
    site.hosts.push({ id: hostId, name: j.host_name, platform: 'windows', online: true, paired: true });
    st.hosts.set(hostId, { revoked: false, removed: false });
    Object.assign(pr, { state: 'approved', hostId, clientName: j.host_name, siteName: site.name,
      emailMasked: maskEmail(email), allowView: j.allow_view });
    return json(res, 200, { host: { id: hostId } }), true;
  }
  m = /^\/api\/v1\/hosts\/([^/]+)$/.exec(p);
  if (req.method === 'DELETE' && m) {
    const email = userOf(st, req, res, err);
    if (!email) return true;
    const id = decodeURIComponent(m[1]);
    for (const s of sitesOf(st, email)) {
      const i = s.hosts.findIndex((h) => h.id === id);
      if (i >= 0) { s.hosts.splice(i, 1); res.writeHead(204); res.end(); return true; }
    }
    return err(res, 404, 'HOST_NOT_FOUND'), true;
  }
  if (req.method === 'GET' && p === '/api/v1/host/subscription') {
    if (!hostOf(req, res)) return true;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(a.subscriptionRaw) });
    res.end(a.subscriptionRaw);
    return true;
  }
  if (req.method === 'POST' && p === '/api/v1/view/tickets') {
    if (!hostOf(req, res)) return true;
    a.tickets.push(j);
    return json(res, 201, { ticket: 'tk-' + rnd(), camera_id: j.camera_id, quality: j.quality, expires_in: 60, ice_servers: [] }), true;
  }
  return false;
}

// Control calls of this module (/__fake/<p>); true when answered.
export function accountControl(st, p, j, res, { json }) {
  const a = st.acc;
  switch (p) {
    case 'user': // {email, password, verified}
      st.users.set(j.email, { password: j.password, verified: !!j.verified });
      return json(res, 200, {}), true;
    case 'verify': st.users.get(j.email).verified = j.verified ?? true; return json(res, 200, {}), true;
    case 'sites': // {email, sites: [{id?, name, hosts: [{id?, name, online}]}]}
      a.sites = a.sites.filter((s) => s.owner !== j.email);
      for (const s of j.sites || []) {
        a.sites.push({ id: s.id || 'site-' + rnd(4), name: s.name, owner: j.email,
          hosts: (s.hosts || []).map((h) => ({ id: h.id || 'host-' + rnd(4), name: h.name, platform: h.platform || 'windows',
            online: !!h.online, paired: h.paired ?? true, ...(h.cameras ? { cameras: h.cameras } : {}) })) });
      }
      return json(res, 200, { sites: a.sites.filter((s) => s.owner === j.email) }), true;
    case 'host-limit': a.hostLimit = j.limit; return json(res, 200, {}), true;
    case 'scopes': st.scopes = j.scopes ?? null; return json(res, 200, {}), true; // of the next links
    case 'sites-raw': a.sitesRaw = j.raw ?? null; return json(res, 200, {}), true;
    case 'subscription-raw': a.subscriptionRaw = j.raw; return json(res, 200, {}), true;
    case 'accounts': return json(res, 200, { sites: a.sites, tickets: a.tickets, mails: a.mails, hostLimit: a.hostLimit }), true;
  }
  return false;
}

// The cloud adapter: the homes of the account and remote views of their
// cameras, reached through the host's relay routes. The entry script hands in
// the call function and the paths; no DOM access at import time.
import { ApiError } from './api.js';
import { t, codeText } from './i18n/index.js';

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : '');
const idOf = (v) => (typeof v === 'string' && v !== '' ? v : Number.isFinite(v) ? String(v) : '');

// ICE servers of a view ticket. The cloud hands out its own STUN and TURN
// servers, with credentials for TURN; anything else is dropped, so a broken
// ticket leaves the browser with no server rather than its built-in ones.
export function ticketIceServers(v) {
  if (!Array.isArray(v)) return [];
  const out = [];
  for (const s of v) {
    if (!isRecord(s)) continue;
    const list = (Array.isArray(s.urls) ? s.urls : [s.urls]).filter((u) => typeof u === 'string' && /^(stuns?|turns?):/.test(u));
    if (!list.length) continue;
    const e = { urls: list };
    if (typeof s.username === 'string') e.username = s.username;
    if (typeof s.credential === 'string') e.credential = s.credential;
    out.push(e);
  }
  return out;
}

// The signalling address of a ticket: a ws or wss URL, else none.
export function ticketSocket(v) {
  if (typeof v !== 'string' || v === '') return '';
  try {
    const u = new URL(v);
    return u.protocol === 'ws:' || u.protocol === 'wss:' ? u.href : '';
  } catch {
    return '';
  }
}

// The relayed homes document → [{id, name, computers: [{id, name, online,
// last_seen_at, cameras: [{id, label, model, capabilities, status}]}]}].
// This computer (`is_self` true) never appears among the computers.
export function mapSites(doc) {
  const sites = isRecord(doc) && Array.isArray(doc.sites) ? doc.sites : [];
  const out = [];
  for (const s of sites) {
    if (!isRecord(s) || !idOf(s.id)) continue;
    const computers = [];
    for (const h of Array.isArray(s.hosts) ? s.hosts : []) {
      if (!isRecord(h) || h.is_self === true || !idOf(h.id)) continue;
      const cameras = [];
      for (const c of Array.isArray(h.cameras) ? h.cameras : []) {
        if (!isRecord(c) || !idOf(c.id)) continue;
        cameras.push({
          id: idOf(c.id),
          label: text(c.label),
          model: text(c.model),
          capabilities: Array.isArray(c.capabilities) ? c.capabilities.filter((x) => typeof x === 'string') : [],
          status: text(c.status),
        });
      }
      computers.push({ id: idOf(h.id), name: text(h.name), online: h.online === true, last_seen_at: h.last_seen_at ?? null, cameras });
    }
    out.push({ id: idOf(s.id), name: text(s.name), computers });
  }
  return out;
}

// Every camera of those homes, named by its public id.
export function flattenCameras(sites) {
  const out = [];
  for (const s of sites) {
    for (const h of s.computers) {
      for (const c of h.cameras) {
        out.push({ name: c.id, label: c.label, hostName: h.name, siteName: s.name, online: h.online && c.status === 'online', capabilities: c.capabilities });
      }
    }
  }
  return out;
}

const TICKET_LIMIT = 20000;

// createCloudApi(call, {sites, viewTickets}, playerModule, hostMessages):
// `hostMessages` keeps the call function's error texts (the host adapter's
// caller already maps every code to the dictionary); without it the adapter
// maps them itself.
export function createCloudApi(call, paths, playerModule, hostMessages = true) {
  const relabel = (e) => {
    if (hostMessages || !(e instanceof ApiError)) return e;
    const message = e.code ? codeText(e.code, e.retryAfter) : t('err.http', { status: e.status });
    return new ApiError(e.status, message, e.code, e.data, e.retryAfter);
  };
  const ask = async (method, path, body, o) => {
    try {
      return await call(method, path, body, o);
    } catch (e) {
      throw relabel(e);
    }
  };
  const listSites = async (o = {}) => mapSites(await ask('GET', paths.sites, undefined, o));
  return {
    kind: 'cloud',
    can: { remote: true },
    listSites,
    listCameras: async (o = {}) => flattenCameras(await listSites(o)),
    streamSource(camera, quality = 'sub') {
      return {
        kind: 'remote',
        camera: camera.name,
        async open(q = quality, o = {}) {
          const r = await ask('POST', paths.viewTickets, { camera_id: camera.name, quality: q || 'sub' }, { timeout: TICKET_LIMIT, ...o });
          const url = ticketSocket(isRecord(r) ? r.ws_url : undefined);
          if (!url) throw new ApiError(502, t('player.connectFail'), '', r ?? null);
          const iceServers = ticketIceServers(r.ice_servers);
          const module = new URL(playerModule, globalThis.location?.href).href;
          return { url, iceServers, pcConfig: { iceServers }, module };
        },
      };
    },
  };
}

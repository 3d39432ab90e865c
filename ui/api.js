// The caller and the host adapter: the only place in the interface that knows
// the host's routes. No DOM access at import time.
import { t, codeText } from './i18n/index.js';

export class ApiError extends Error {
  constructor(status, message, code = '', data = null, retryAfter = 0) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.data = data;
    this.retryAfter = retryAfter;
  }
}

export function isAbort(e) {
  return e && (e.name === 'AbortError' || e.code === 20);
}

// Waiting time of a refusal: the Retry-After header when positive (seconds or
// an HTTP date), else the body's retry_after rounded down when positive.
export function retryAfterSeconds(header, body, now = Date.now()) {
  const h = String(header ?? '').trim();
  if (h) {
    if (/^\d+$/.test(h)) {
      const n = Number(h);
      if (n > 0) return n;
    } else {
      const at = Date.parse(h);
      if (Number.isFinite(at) && at > now) return Math.ceil((at - now) / 1000);
    }
  }
  const b = body && typeof body === 'object' ? Number(body.retry_after) : NaN;
  if (Number.isFinite(b) && b >= 1) return Math.floor(b);
  return 0;
}

// The refusal of a non-2xx reply as an ApiError (without side effects).
export function errorFor(status, body, retryHeader) {
  const data = body === undefined ? null : body;
  const code = data && typeof data === 'object' && typeof data.code === 'string' ? data.code : '';
  const wait = retryAfterSeconds(retryHeader, data);
  const message = code ? codeText(code, wait) : t('err.http', { status });
  return new ApiError(status, message, code, data, wait);
}

function pageDir() {
  return new URL('.', globalThis.location.href);
}

// Merge an outer abort signal with a time limit. Returns {signal, timedOut(), done()}.
function limitSignal(outer, ms) {
  const ctl = new AbortController();
  let timedOut = false;
  const onAbort = () => ctl.abort(outer.reason);
  if (outer) {
    if (outer.aborted) ctl.abort(outer.reason);
    else outer.addEventListener('abort', onAbort, { once: true });
  }
  const timer = ms > 0 ? setTimeout(() => { timedOut = true; ctl.abort(); }, ms) : null;
  return {
    signal: ctl.signal,
    timedOut: () => timedOut,
    done: () => { if (timer) clearTimeout(timer); outer?.removeEventListener('abort', onAbort); },
  };
}

// createCaller({onSessionLost, emit}) → call(method, path, body, {signal, timeout})
export function createCaller({ onSessionLost, emit, fetchImpl, base } = {}) {
  const doFetch = fetchImpl || ((...a) => globalThis.fetch(...a));
  const raise = emit || ((name, detail) => globalThis.dispatchEvent(new CustomEvent(name, { detail })));
  return async function call(method, path, body, opts = {}) {
    const url = new URL(path, base || pageDir());
    const init = { method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const lim = limitSignal(opts.signal, opts.timeout || 0);
    init.signal = lim.signal;
    let res;
    let text;
    try {
      res = await doFetch(url.href, init);
      text = await res.text();
    } catch (e) {
      if (isAbort(e) && !lim.timedOut() && opts.signal?.aborted) throw e;
      throw new ApiError(0, t('err.network'));
    } finally {
      lim.done();
    }
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch {
        data = null;
        if (res.ok) throw new ApiError(res.status, t('err.generic'));
      }
    }
    if (res.ok) return data;
    const err = errorFor(res.status, data, res.headers.get('Retry-After'));
    if (res.status === 401 && err.code === 'SESSION_REQUIRED') onSessionLost?.();
    else if (res.status === 403 && err.code === 'OWNER_ONLY') raise('owner-only', null);
    else if (res.status === 426 && err.code === 'APP_VERSION_UNSUPPORTED') raise('update-required', null);
    return Promise.reject(err);
  };
}

// The host's ICE servers for the browser's peer connections: its STUN
// setting as a list (empty when none is set). Anything malformed counts as none.
export function mapIceServers(v) {
  if (!Array.isArray(v)) return [];
  const out = [];
  for (const s of v) {
    const urls = s && typeof s === 'object' ? s.urls : null;
    const list = (Array.isArray(urls) ? urls : [urls]).filter((u) => typeof u === 'string' && /^stuns?:/.test(u));
    if (list.length) out.push({ urls: list });
  }
  return out;
}

export function mapHealth(r) {
  const h = r && typeof r === 'object' ? r : {};
  return {
    iceServers: mapIceServers(h.ice_servers),
    go2rtc: h.go2rtc === true,
    go2rtcError: typeof h.go2rtcError === 'string' ? h.go2rtcError : '',
    go2rtcState: typeof h.go2rtc_state === 'string' ? h.go2rtc_state : '',
    go2rtcRestartIn: Number.isInteger(h.go2rtc_restart_in) && h.go2rtc_restart_in >= 0 ? h.go2rtc_restart_in : null,
    version: typeof h.version === 'string' ? h.version : '',
    dataNewer: h.data_newer === true,
    service: h.service === true,
    isOwner: h.is_owner !== false,
    ownerName: typeof h.owner_name === 'string' ? h.owner_name : '',
    ownerUnknown: h.owner_unknown === true,
    resetOwnerHint: typeof h.reset_owner_hint === 'string' ? h.reset_owner_hint : '',
    webrtcBusy: h.webrtc_busy === true,
    webrtcPort: Number.isInteger(h.webrtc_port) ? h.webrtc_port : 0,
    dataTemp: h.data_temporarily_unavailable === true,
    dataPrevUnreadable: h.data_prev_unreadable === true,
    camerasNotice: typeof h.camerasNotice === 'string' ? h.camerasNotice : '',
  };
}

export function normaliseScan(r) {
  if (Array.isArray(r)) return { cameras: r, reason: '', subnets: 0 };
  const o = r && typeof r === 'object' ? r : {};
  return {
    cameras: Array.isArray(o.cameras) ? o.cameras : [],
    reason: typeof o.reason === 'string' ? o.reason : '',
    subnets: Number.isInteger(o.subnets) ? o.subnets : 0,
  };
}

function intOrNone(n) {
  return Number.isInteger(n) ? n : undefined;
}

// Stream name of a camera for a quality: the sub-stream only when asked for
// and registered.
export function streamName(camera, quality) {
  return camera.name + (quality === 'sub' && camera.has_sub ? '_sub' : '');
}

export function createHostAdapter(call, { openExternalImpl } = {}) {
  const enc = encodeURIComponent;
  const abs = (p) => new URL(p, pageDir()).href;
  const quiet = (p) => p.then(() => undefined, () => undefined);
  const openExternal = openExternalImpl || ((url) => openExternalDefault(call, url));
  // open-site answers the account view with `open_url`, open-plans an
  // object with `url`: either address is opened and never passed on.
  const siteReply = async (p, member) => {
    const r = await p;
    if (r && typeof r === 'object' && typeof r[member] === 'string') {
      const { [member]: url, ...rest } = r;
      await openExternal(url);
      return rest;
    }
    return r;
  };
  // Learnt from each health reply; none until the first one.
  let iceServers = [];
  const adapter = {
    kind: 'host',
    can: { scan: true, add: true, remove: true, health: true, account: true, remote: false, edit: true, update: true, detection: true },
    call,
    health: (o = {}) => call('GET', 'api/health', undefined, o).then((r) => {
      const h = mapHealth(r);
      iceServers = h.iceServers;
      return h;
    }),
    scan: (o = {}) => call('POST', 'api/scan', undefined, o).then(normaliseScan),
    listCameras: (o = {}) => call('GET', 'api/cameras', undefined, o).then((r) => (Array.isArray(r) ? r : [])),
    addCamera: (body, o = {}) => call('POST', 'api/cameras', body, o),
    patchCamera: (name, body, o = {}) => call('PATCH', 'api/cameras/' + enc(name), body, o),
    deleteCamera: (name, o = {}) => call('DELETE', 'api/cameras/' + enc(name), undefined, o),
    detection: (o = {}) => call('GET', 'api/detection', undefined, o),
    setCameraDetection: (name, body, o = {}) => call('PUT', 'api/detection/cameras/' + enc(name), body, o),
    setDetectionSettings: (body, o = {}) => call('PUT', 'api/detection/settings', body, o),
    checkClipsDir: (path, o = {}) => call('POST', 'api/detection/clips-dir/check', { path }, o),
    setClipsDir: (dir, o = {}) => call('PUT', 'api/detection/settings', { clips_dir: dir }, o),
    detectionEvents: ({ limit, camera, before } = {}, o = {}) => {
      const q = new URLSearchParams();
      if (limit !== undefined) q.set('limit', String(limit));
      if (camera) q.set('camera', camera);
      if (before) q.set('before', before);
      const s = q.toString();
      return call('GET', 'api/detection/events' + (s ? '?' + s : ''), undefined, o);
    },
    // With a download name the host answers the clip as an attachment of that name (the
    // name of a header wins over the link's own in the browser).
    clipURL: (id, download) => abs('api/detection/clips/' + enc(id) + (download ? '?download=' + encodeURIComponent(download) : '')),
    deleteClip: (id, o = {}) => call('DELETE', 'api/detection/clips/' + enc(id), undefined, o),
    streamSource(camera, quality) {
      const ws = abs('go2rtc/api/ws?src=' + enc(streamName(camera, quality))).replace(/^http/, 'ws');
      return { kind: 'go2rtc', url: ws, module: abs('go2rtc/video-stream.js'), iceServers };
    },
    reportView(outcome, detail, count) {
      const body = { outcome, detail };
      if (intOrNone(count) !== undefined) body.count = count;
      return quiet(call('POST', 'api/funnel/view', body));
    },
    consent: {
      get: (o = {}) => call('GET', 'api/consent', undefined, o).then((r) => (r && typeof r.state === 'string' ? r.state : '')),
      set: (answer, source, o = {}) => call('POST', 'api/consent', { answer, source }, o),
    },
    funnelUi(step, outcome, detail, count) {
      const body = { step, outcome };
      if (detail) body.detail = detail;
      if (intOrNone(count) !== undefined) body.count = count;
      return quiet(call('POST', 'api/funnel/ui', body));
    },
    account: {
      state: (o = {}) => call('GET', 'api/account', undefined, o),
      pair: (o = {}) => call('POST', 'api/account/pair', {}, o),
      openSite: (page, o = {}) => siteReply(call('POST', 'api/account/open-site', page ? { page } : {}, o), 'open_url'),
      openPlans: (page, o = {}) => siteReply(call('POST', 'api/account/open-plans', { page }, o), 'url'),
      cancel: (o = {}) => call('POST', 'api/account/cancel', {}, o),
      unpair: (o = {}) => call('POST', 'api/account/unpair', {}, o),
      login: (email, password, o = {}) => call('POST', 'api/account/login', { email, password }, o),
      register: (email, password, lang, o = {}) => call('POST', 'api/account/register', { email, password, lang }, o),
      enroll: (body = {}, o = {}) => call('POST', 'api/account/enroll', body, o),
      loginCancel: (o = {}) => call('POST', 'api/account/login/cancel', {}, o),
      resendVerification: (o = {}) => call('POST', 'api/account/verification/resend', {}, o),
      subscription: (o = {}) => call('GET', 'api/cloud/subscription', undefined, o),
    },
    update: {
      status: (o = {}) => call('GET', 'api/update', undefined, o),
      check: (o = {}) => call('POST', 'api/update/check', {}, o),
      download: (o = {}) => call('POST', 'api/update/download', {}, o),
      apply: (confirmed, o = {}) => call('POST', 'api/update/apply', { confirm: confirmed === true }, o),
    },
    openExternal,
    ...windowBridges(),
  };
  return adapter;
}

// ---- Window bridges (desktop window only) ----

const RPC_TIMEOUT = 15000;
const rpc = { seq: 1, table: new Map() };

function windowPost() {
  const w = globalThis;
  if (w.webkit?.messageHandlers?.kx?.postMessage) return (s) => w.webkit.messageHandlers.kx.postMessage(s);
  if (w.chrome?.webview?.postMessage) return (s) => w.chrome.webview.postMessage(s);
  return null;
}

export function inWindow() {
  return windowPost() !== null;
}

// The window answers through __kxResolve(id, value) / __kxReject(id, error).
function installRpcAnswers() {
  const w = globalThis;
  if (w.__kxResolve) return;
  w.__kxResolve = (id, value) => { const e = rpc.table.get(id); if (e) { rpc.table.delete(id); e.resolve(value); } };
  w.__kxReject = (id, error) => { const e = rpc.table.get(id); if (e) { rpc.table.delete(id); e.reject(error instanceof Error ? error : new Error(String(error))); } };
}

export function windowCall(method, params) {
  const post = windowPost();
  if (!post) return Promise.reject(new Error('no-webview'));
  // The window's own table and counter, when it has them: the window settles only its own
  // entries, so calls of this module and of the window functions share one set of ids.
  const own = globalThis._rpc;
  if (own && typeof own.call === 'function') {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timeout')), RPC_TIMEOUT);
      own.call(method, params ?? {}).then(
        (v) => { clearTimeout(timer); resolve(v); },
        (e) => { clearTimeout(timer); reject(e); });
    });
  }
  installRpcAnswers();
  const id = rpc.seq++;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      // A late answer lands on an entry that ignores it.
      rpc.table.set(id, { resolve() {}, reject() {} });
      reject(new Error('timeout'));
    }, RPC_TIMEOUT);
    rpc.table.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    try {
      post(JSON.stringify({ id, method, params: params ?? {} }));
    } catch (e) {
      clearTimeout(timer);
      rpc.table.delete(id);
      reject(e);
    }
  });
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
let pickerBusy = false;

function windowBridges() {
  return {
    async clipBridges() {
      try {
        const r = await windowCall('clipBridges', {});
        return isRecord(r) ? r : null;
      } catch {
        return null;
      }
    },
    async prepareClipsDir(path) {
      const r = await windowCall('prepareClipsDir', { path });
      return isRecord(r) ? r : null;
    },
    async removeEmptyClipsDir(path) {
      const r = await windowCall('removeEmptyClipsDir', { path });
      return isRecord(r) ? r : null;
    },
    async revealClipFile(path) {
      try {
        const r = await windowCall('revealClipFile', { path });
        return isRecord(r) ? r : { error: 'CLIP_REVEAL_FAILED' };
      } catch {
        return { error: 'CLIP_REVEAL_FAILED' };
      }
    },
    pickFolder(initial, { signal } = {}) {
      if (!inWindow()) return Promise.reject(new Error('no-webview'));
      if (pickerBusy) return Promise.reject(new Error('busy'));
      pickerBusy = true;
      return new Promise((resolve, reject) => {
        let settled = false;
        const settle = (fn, v) => { if (!settled) { settled = true; fn(v); } };
        const onAbort = () => settle(reject, new DOMException('aborted', 'AbortError'));
        signal?.addEventListener('abort', onAbort, { once: true });
        globalThis.__kxFolderPicked = (res) => {
          pickerBusy = false;
          delete globalThis.__kxFolderPicked;
          signal?.removeEventListener('abort', onAbort);
          if (!isRecord(res)) settle(reject, new Error('PICKER_FAILED'));
          else if (res.error) settle(reject, new Error(String(res.error)));
          else settle(resolve, res);
        };
        windowCall('pickFolder', { initial: initial || '' }).then((ok) => {
          if (ok !== true) {
            pickerBusy = false;
            delete globalThis.__kxFolderPicked;
            settle(reject, new Error('unbound'));
          }
        }, (e) => {
          pickerBusy = false;
          delete globalThis.__kxFolderPicked;
          settle(reject, e);
        });
      });
    },
  };
}

async function openExternalDefault(call, url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    throw new ApiError(0, t('err.linkNotAllowed'));
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') throw new ApiError(0, t('err.linkNotAllowed'));
  if (inWindow()) {
    let ok;
    try {
      ok = await windowCall('openExternal', { url: u.href });
    } catch (e) {
      throw new ApiError(0, String(e?.message || '').includes('not allowed') ? t('err.linkNotAllowed') : t('err.linkFailed'));
    }
    if (ok !== true) throw new ApiError(0, t('err.linkFailed'));
    return;
  }
  if (typeof globalThis.__kxOpenExternal === 'function') {
    await globalThis.__kxOpenExternal(u.href);
    return;
  }
  const a = document.createElement('a');
  a.href = u.href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  a.dispatchEvent(new MouseEvent('click', { ctrlKey: true, metaKey: true, bubbles: true, cancelable: true }));
}

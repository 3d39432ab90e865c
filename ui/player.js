// Live player: tiles and full size. It judges from the video element itself
// whether a picture is coming; the stream component only carries media.
import { el, icon, setIcon } from './dom.js';
import { t } from './i18n/index.js';
import { isAbort } from './api.js';

export const TIMING = {
  grace: 8000,
  stall: 3500,
  mseFallback: 6000,
  bindEvery: 100,
  bindTries: 50,
  remoteNoFrames: 15000,
  retryDelays: [2000, 5000, 10000],
  liveReset: 30000,
  hiddenSuspend: 30000,
  maxSeconds: 1024,
};

const WS_OPEN = 1;

// Snapshot file name: label with forbidden runs replaced by "_", then the
// local date and time.
export function snapshotName(label, when = new Date()) {
  // eslint-disable-next-line no-control-regex
  let base = String(label || '').replace(/[\\/:*?"<>|\u0000-\u001f\u007f]+/g, '_').trim();
  if (!base) base = 'camera';
  const p = (n) => String(n).padStart(2, '0');
  const date = when.getFullYear() + '-' + p(when.getMonth() + 1) + '-' + p(when.getDate());
  const time = p(when.getHours()) + '-' + p(when.getMinutes()) + '-' + p(when.getSeconds());
  return base + '_' + date + '_' + time + '.png';
}

// What an error answer of go2rtc says of the stream's codecs: 'h265' when it
// refused the viewer because the camera sends H.265 ("… codecs not matched:
// video:H265 => video:H264, …", the stream's media before the arrow, the
// viewer's after), else ''.
export function codecFault(value) {
  const m = /codecs not matched:([^]*?)=>/.exec(String(value || ''));
  return m && /\bvideo:H265\b/.test(m[1]) ? 'h265' : '';
}

const clampSec = (ms) => Math.min(TIMING.maxSeconds, Math.max(0, Math.round(ms / 1000)));
const AUDIO_CODECS = /mp4a|opus|flac|ac-3|ec-3/i;

// The component's module defines "video-stream" without a guard, so it is
// loaded from one address only: once the element is defined no other address
// is imported, and a second caller waits for the first load.
let playerModule = null;
export function loadModule(url) {
  if (globalThis.customElements?.get('video-stream')) return Promise.resolve();
  if (playerModule) return playerModule;
  const p = import(new URL(url, globalThis.location.href).href);
  playerModule = p;
  p.catch(() => { if (playerModule === p) playerModule = null; });
  return p;
}

// Peer-connection settings of an own camera's view: the host's STUN setting
// only (the component's own default names public STUN servers).
export function ownPcConfig(iceServers) {
  return { iceServers: Array.isArray(iceServers) ? iceServers : [] };
}

// The component reconnects by itself when its socket closes, no sooner than
// this after its previous try; a component without a socket is recreated
// after the same time.
const COMPONENT_RETRY = 15000;

// createPlayer(camera, adapter, {mode, toast, signal, extra, onState, remote})
export function createPlayer(camera, adapter, opts = {}) {
  const mode = opts.mode === 'full' ? 'full' : 'tile';
  const remote = Boolean(opts.remote);
  const toast = opts.toast || (() => {});
  const created = performance.now();
  const timers = new Set();
  const docListeners = [];
  let destroyed = false;
  let state = '';
  let unavailable = false;
  let comp = null; // the stream component
  let video = null;
  let stub = null;
  let graceEnd = created + TIMING.grace;
  let lastProgress = 0;
  let lastTime = -1;
  let lastFrames = -1;
  let presented = 0; // frames presented since binding (requestVideoFrameCallback)
  let watchedPc = null;
  let peerDown = false; // the watched peer connection is disconnected, failed or closed
  let everFrame = false;
  let reported = '';
  let liveSince = 0;
  // Why there is no picture, as go2rtc said it ('h265'); cleared by a picture.
  let fault = '';
  let toldFault = '';
  let quality = remote ? 'sub' : mode === 'tile' ? 'sub' : 'main';
  // remote view bookkeeping
  let gen = 0;
  let failures = 0;
  let relayed = false;
  let lastFrameAt = 0;
  let suspended = false;
  let hiddenSince = 0;
  let openCtl = null;

  const label = camera.label || camera.name;
  const where = remote
    ? [camera.siteName || camera.site_name, camera.hostName || camera.host_name].filter(Boolean).join(' · ')
    : camera.ip + ':' + camera.port + (camera.path || '');
  const stage = el('div', { className: 'player-stage' });
  const badge = el('span', { className: 'player-badge' }, t('player.live'));
  const name = el('span', { className: 'player-label', title: label + ' — ' + where }, label);
  const note = el('div', { className: 'player-note', 'aria-live': 'polite' });
  const card = el('div', { className: 'player player-' + mode, dataset: { state: 'connecting' } }, [stage, el('div', { className: 'player-top' }, [badge, name]), note]);

  const every = (fn, ms) => { const id = setInterval(fn, ms); timers.add(id); return id; };
  const after = (fn, ms) => { const id = setTimeout(() => { timers.delete(id); fn(); }, ms); timers.add(id); return id; };
  const clear = (id) => { clearTimeout(id); clearInterval(id); timers.delete(id); };
  const onDoc = (type, fn) => { document.addEventListener(type, fn); docListeners.push([type, fn]); };

  function setState(s, text) {
    if (destroyed) return;
    if (s === 'live') fault = '';
    const noteText = text !== undefined ? text
      : s === 'connecting' ? t('player.connecting') : s === 'nosignal' ? t(fault === 'h265' ? 'player.h265' : 'player.nosignal') : '';
    if (note.textContent !== noteText) note.textContent = noteText;
    if (s === state && fault === toldFault) return;
    const changed = s !== state;
    toldFault = fault;
    if (changed) {
      state = s;
      card.dataset.state = s;
      if (s === 'live') liveSince = performance.now();
      else liveSince = 0;
      report(s);
    }
    // The caller hears of a fault learnt in a state it already knows.
    try { opts.onState?.(s, fault); } catch { /* the caller's problem */ }
    if (changed) updateTools();
  }

  // First outcome of an own camera's view; "live" is always sent once.
  function report(s) {
    if (remote || !adapter.reportView) return;
    if (s === 'live' && reported !== 'live') {
      reported = 'live';
      adapter.reportView('live', mode, clampSec(performance.now() - created));
    } else if ((s === 'nosignal' || s === 'error') && !reported) {
      reported = s;
      adapter.reportView(s, mode);
    }
  }

  // ---- tool bar (full mode) ----
  let soundBtn = null;
  let fsBtn = null;
  let qualityBox = null;
  let hasAudio = false;
  if (mode === 'full') {
    soundBtn = el('button', { type: 'button', className: 'icon-btn', hidden: true, onclick: toggleSound });
    const shotBtn = el('button', { type: 'button', className: 'icon-btn', title: t('player.shot'), 'aria-label': t('player.shot'), onclick: snapshot }, icon('camera'));
    fsBtn = el('button', { type: 'button', className: 'icon-btn', title: t('player.fs'), 'aria-label': t('player.fs'), onclick: toggleFullscreen }, icon('expand'));
    if (!document.fullscreenEnabled) fsBtn.hidden = true;
    const tools = el('div', { className: 'player-tools' }, [soundBtn, shotBtn, fsBtn]);
    if (remote) {
      const mk = (q, key) => el('button', { type: 'button', className: 'seg', dataset: { q }, onclick: () => switchQuality(q) }, t(key));
      qualityBox = el('div', { className: 'player-quality', role: 'group', 'aria-label': t('player.quality') }, [mk('sub', 'player.qNormal'), mk('main', 'player.qHd')]);
      tools.append(qualityBox);
    }
    for (const x of opts.extra || []) tools.append(x);
    card.append(tools);
    card.addEventListener('dblclick', (e) => { if (!e.target.closest('button')) toggleFullscreen(); });
    onDoc('fullscreenchange', () => {
      const on = document.fullscreenElement === card;
      setIcon(fsBtn, on ? 'compress' : 'expand');
    });
    updateSoundButton();
  }
  card.addEventListener('contextmenu', (e) => e.preventDefault());

  function updateSoundButton() {
    if (!soundBtn) return;
    soundBtn.hidden = !hasAudio;
    const on = video && !video.muted;
    setIcon(soundBtn, on ? 'volOn' : 'volOff');
    const txt = on ? t('player.soundOff') : t('player.soundOn');
    soundBtn.title = txt;
    soundBtn.setAttribute('aria-label', txt);
  }

  function updateTools() {
    if (qualityBox) {
      for (const b of qualityBox.children) {
        const q = b.dataset.q;
        b.setAttribute('aria-pressed', String(q === quality));
        b.disabled = q === 'main' && (state !== 'live' || relayed) && quality !== 'main';
      }
    }
  }

  function toggleSound() {
    if (!video) return;
    video.muted = !video.muted;
    if (!video.muted) {
      video.volume = 1;
      video.play?.().catch(() => {});
    }
    updateSoundButton();
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
      return;
    }
    if (card.requestFullscreen) card.requestFullscreen().catch(() => toast(t('player.fsFail'), true));
    else if (video?.webkitEnterFullscreen) video.webkitEnterFullscreen();
    else toast(t('player.fsFail'), true);
  }

  function snapshot() {
    if (!video || !(video.videoWidth > 0) || video.readyState < 2) {
      toast(t('player.noPicture'), true);
      return;
    }
    try {
      const c = document.createElement('canvas');
      c.width = video.videoWidth;
      c.height = video.videoHeight;
      c.getContext('2d').drawImage(video, 0, 0);
      const file = snapshotName(label);
      c.toBlob((blob) => {
        if (!blob) {
          toast(t('player.shotFail'), true);
          return;
        }
        const url = URL.createObjectURL(blob);
        const a = el('a', { href: url, download: file });
        document.body.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 10000);
        toast(t('player.shotDone', { file }));
      }, 'image/png');
    } catch (e) {
      toast(e && e.message ? t('player.shotFailErr', { error: e.message }) : t('player.shotFail'), true);
    }
  }

  // ---- binding and evaluation ----
  const onVideoEvent = () => evaluate();
  const onVideoError = () => { graceEnd = performance.now(); evaluate(); };
  const VIDEO_EVENTS = ['playing', 'timeupdate', 'loadeddata', 'waiting', 'stalled', 'emptied'];

  function unbindVideo() {
    if (!video) return;
    for (const ev of VIDEO_EVENTS) video.removeEventListener(ev, onVideoEvent);
    video.removeEventListener('error', onVideoError);
    video = null;
    lastFrames = -1;
    presented = 0;
    watchedPc = null;
    peerDown = false;
  }

  // Frames presented to the page: a WebRTC stream's clock runs on after its frames stop, so
  // only frames count as progress where the browser counts them.
  function countFrames(v) {
    if (typeof v.requestVideoFrameCallback !== 'function') return;
    const onFrame = () => {
      if (v !== video) return;
      presented++;
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }

  // The frames shown so far, or -1 where the browser counts none.
  function framesOf(v) {
    let n = -1;
    try {
      const q = v.getVideoPlaybackQuality?.();
      if (q && Number.isFinite(q.totalVideoFrames)) n = q.totalVideoFrames;
    } catch { /* not counted */ }
    if (typeof v.requestVideoFrameCallback === 'function') n = Math.max(n, 0) + presented;
    return n;
  }

  // The component's peer connection ends the view once it is disconnected, fails or closes:
  // the picture is taken as gone at once, and frames the browser still shows from that
  // connection's stream (the black frame of an ended track) are no progress. The component
  // itself connects again; a new connection is watched afresh.
  const PEER_ENDED = ['disconnected', 'failed', 'closed'];
  function watchPeer() {
    const pc = comp?.pc;
    if (!pc || pc === watchedPc || typeof pc.addEventListener !== 'function') return;
    watchedPc = pc;
    peerDown = false;
    const c = comp;
    pc.addEventListener('connectionstatechange', () => {
      if (destroyed || c !== comp || pc !== watchedPc) return;
      const down = PEER_ENDED.includes(pc.connectionState);
      if (down === peerDown) return;
      peerDown = down;
      if (!down) return;
      lastProgress = 0;
      evaluate();
    });
  }

  // A WebRTC stream whose video tracks have all ended shows no more frames of the camera.
  function streamEnded(v) {
    const tracks = v.srcObject?.getVideoTracks?.();
    return Array.isArray(tracks) && tracks.length > 0 && tracks.every((tr) => tr.readyState === 'ended');
  }

  function bind(component) {
    let tries = 0;
    const id = every(() => {
      if (destroyed || component !== comp) { clear(id); return; }
      tries++;
      const v = component.video || component.querySelector?.('video');
      if (v) {
        clear(id);
        unbindVideo();
        video = v;
        v.controls = false;
        try { v.setAttribute('controlslist', 'nodownload nofullscreen noremoteplayback'); } catch { /* ignore */ }
        v.disablePictureInPicture = true;
        v.muted = true;
        v.tabIndex = -1;
        for (const ev of VIDEO_EVENTS) v.addEventListener(ev, onVideoEvent);
        v.addEventListener('error', onVideoError);
        countFrames(v);
        evaluate();
      } else if (tries >= TIMING.bindTries) {
        clear(id);
      }
    }, TIMING.bindEvery);
  }

  function detectAudio() {
    if (hasAudio || !video) return;
    const so = video.srcObject;
    let a = false;
    if (so && typeof so.getAudioTracks === 'function' && so.getAudioTracks().length > 0) a = true;
    if (!a && comp && typeof comp.mseCodecs === 'string' && comp.mseCodecs && AUDIO_CODECS.test(comp.mseCodecs) && !so) a = true;
    if (!a && (video.mozHasAudio || video.webkitAudioDecodedByteCount > 0 || (video.audioTracks && video.audioTracks.length > 0))) a = true;
    if (a) {
      hasAudio = true;
      updateSoundButton();
    }
  }

  function evaluate() {
    if (destroyed || unavailable || stub || suspended) return;
    if (document.hidden) return;
    const now = performance.now();
    let frame = false;
    if (video) {
      frame = video.readyState >= 2 && video.videoWidth > 0;
      watchPeer();
      const frames = framesOf(video);
      if (frames >= 0) {
        // Progress is a frame more than at the previous evaluation, while the stream lasts (a
        // component that went on over MSE shows no stream of the ended connection).
        const gone = video.srcObject ? peerDown || streamEnded(video) : false;
        if (frames > Math.max(lastFrames, 0) && !gone) lastProgress = now;
        lastFrames = frames;
      } else {
        const ct = video.currentTime;
        if (!video.paused && ct !== lastTime) {
          if (lastTime >= 0 || ct > 0) lastProgress = now;
          lastTime = ct;
        }
      }
      if (video.paused && frame) video.play?.().catch(() => {});
      // A frozen WebRTC picture keeps its frame: frames count for the remote view's link only
      // while they come.
      if (frame) {
        if (!everFrame || lastProgress === now) lastFrameAt = now;
        everFrame = true;
      }
      detectAudio();
    }
    if (frame && lastProgress && now - lastProgress <= TIMING.stall) {
      setState('live');
      if (remote && liveSince && failures && now - liveSince >= TIMING.liveReset) failures = 0;
    } else if (now < graceEnd) {
      setState('connecting');
    } else {
      setState('nosignal');
    }
  }

  function showUnavailable() {
    unavailable = true;
    setState('nosignal', t('player.unavailable'));
  }

  // A removed video that still holds its media stays alive with its
  // decoder; it is emptied so that nothing keeps it.
  function releaseVideo(v) {
    if (!v) return;
    try {
      v.pause();
      v.srcObject = null;
      v.removeAttribute('src');
      v.load();
    } catch { /* already released */ }
  }

  function removeComponent() {
    const v = video || comp?.video || comp?.querySelector?.('video');
    unbindVideo();
    if (!comp) return;
    const c = comp;
    comp = null;
    try {
      // A component that never connected is only removed.
      if (c.ws || c.pc) c.ondisconnect?.();
    } catch { /* ignore */ }
    c.remove();
    releaseVideo(v);
  }

  // go2rtc answers a failed request ({"type":"error"}) and keeps the socket
  // open, while its component reconnects only on a close: such an answer is a
  // lost link. The handler map is refilled each time the socket opens.
  function watchErrors(c, onError) {
    const open = c.onopen;
    if (typeof open !== 'function') return;
    c.onopen = function (...a) {
      const r = open.apply(this, a);
      const map = this.onmessage;
      if (map && typeof map === 'object') {
        map.krvError = (msg) => { if (msg && msg.type === 'error') onError(msg.value); };
      }
      return r;
    };
  }

  function makeComponent(kind, url, pcConfig) {
    const c = document.createElement('video-stream');
    c.mode = kind;
    if (remote) c.visibilityCheck = false;
    if (pcConfig) c.pcConfig = { ...(c.pcConfig || {}), ...pcConfig };
    c.src = url;
    return c;
  }

  // An own camera's component met an error answer: close its socket so that
  // it reconnects as after any close (with its own back-off); one without a
  // socket is replaced after the same time.
  function ownLinkLost(c, kind, source) {
    if (destroyed || c !== comp) return;
    const ws = c.ws;
    if (ws && typeof ws.close === 'function') {
      try { ws.close(); } catch { /* already closing */ }
      return;
    }
    after(() => {
      if (destroyed || c !== comp) return;
      removeComponent();
      placeOwn(kind, source);
    }, COMPONENT_RETRY);
  }

  function placeOwn(kind, source) {
    const c = makeComponent(kind, source.url, ownPcConfig(source.iceServers));
    watchErrors(c, (value) => {
      const f = codecFault(value);
      if (f && c === comp) {
        fault = f;
        if (state) setState(state);
      }
      ownLinkLost(c, kind, source);
    });
    comp = c;
    stage.append(c);
    bind(c);
  }

  // ---- own camera (go2rtc through the host) ----
  async function startOwn(source) {
    try {
      await loadModule(source.module);
    } catch {
      if (!destroyed) showUnavailable();
      return;
    }
    if (destroyed) return;
    if (!customElements.get('video-stream')) {
      showUnavailable();
      return;
    }
    placeOwn('webrtc', source);
    after(() => {
      if (destroyed || everFrame || !comp) return;
      // No picture over WebRTC: fall back to MSE on the same address.
      removeComponent();
      placeOwn('mse', source);
    }, TIMING.mseFallback);
  }

  // ---- remote view (cloud adapter) ----
  async function startRemote(source) {
    const my = ++gen;
    openCtl?.abort();
    openCtl = new AbortController();
    removeComponent();
    graceEnd = performance.now() + TIMING.grace;
    lastProgress = 0;
    lastTime = -1;
    everFrame = false;
    lastFrameAt = 0;
    setState('connecting');
    let view;
    try {
      view = await source.open(quality, { signal: openCtl.signal });
    } catch (e) {
      if (my !== gen || destroyed || isAbort(e)) return;
      const st = e?.status || 0;
      const code = e?.code || '';
      if (st === 409 || code === 'HOST_OFFLINE') setState('error', t('player.hostOffline'));
      else if (code === 'VIEW_MAIN_LIMIT') {
        quality = 'sub';
        note.textContent = t('player.hdBusy');
        startRemote(source);
      } else if (st === 429 || code === 'VIEW_LIMIT') setState('error', t('player.viewLimit'));
      else if (st === 404 || code === 'CAMERA_NOT_FOUND') setState('error', t('player.notFound'));
      else if (st >= 400 && st < 500) setState('error', e.message || t('err.generic'));
      else lostLink(source, my);
      return;
    }
    if (my !== gen || destroyed) return;
    try {
      await loadModule(view.module);
    } catch {
      if (my === gen && !destroyed) showUnavailable();
      return;
    }
    if (my !== gen || destroyed) return;
    if (!customElements.get('video-stream')) {
      showUnavailable();
      return;
    }
    const c = makeComponent('webrtc', view.url, view.pcConfig);
    watchErrors(c, () => { if (c === comp && my === gen) lostLink(source, my); });
    // The component closes its own socket once WebRTC video plays; only an
    // unexpected close, before that hand-over, is a lost link.
    const own = typeof c.onclose === 'function' ? c.onclose.bind(c) : null;
    c.onclose = function () {
      const r = own ? own() : true;
      const handedOver = c.pcState === WS_OPEN;
      if (r !== false && !handedOver && c === comp && my === gen) lostLink(source, my);
      return r;
    };
    comp = c;
    stage.append(c);
    bind(c);
  }

  function lostLink(source, my) {
    if (my !== gen || destroyed) return;
    if (liveSince && performance.now() - liveSince >= TIMING.liveReset) failures = 0;
    failures++;
    removeComponent();
    if (failures > TIMING.retryDelays.length) {
      setState('error', t('player.connectFail'));
      return;
    }
    setState('connecting');
    const delay = TIMING.retryDelays[failures - 1];
    after(() => { if (my === gen && !destroyed) startRemote(source); }, delay);
  }

  async function checkRelay(source) {
    const pc = comp?.pc;
    if (!pc?.getStats) return;
    try {
      const stats = await pc.getStats();
      let pairId = '';
      stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId; });
      let pair = pairId ? stats.get(pairId) : null;
      if (!pair) stats.forEach((s) => { if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s; });
      if (!pair) return;
      const loc = stats.get(pair.localCandidateId);
      const rem = stats.get(pair.remoteCandidateId);
      if (loc?.candidateType === 'relay' || rem?.candidateType === 'relay') {
        relayed = true;
        note.textContent = t('player.hdRelay');
        updateTools();
        if (quality === 'main') {
          quality = 'sub';
          failures = 0;
          startRemote(source);
        }
      }
    } catch { /* statistics are optional */ }
  }

  function switchQuality(q) {
    if (q === quality || !remoteSource) return;
    if (q === 'main' && (state !== 'live' || relayed)) return;
    quality = q;
    failures = 0;
    startRemote(remoteSource);
  }

  // ---- start ----
  let remoteSource = null;
  let source;
  try {
    source = remote ? opts.source : adapter.streamSource(camera, quality);
  } catch {
    source = null;
  }
  if (!source) {
    showUnavailable();
  } else if (source.kind === 'element') {
    stub = source;
    stage.append(source.element);
    setState(source.state || 'live', source.state === 'nosignal' || source.state === 'connecting' ? undefined : '');
  } else if (source.kind === 'remote') {
    remoteSource = source;
    let checkedRelay = false;
    const prevOnState = opts.onState;
    opts.onState = (s) => {
      if (s === 'live' && !checkedRelay) {
        checkedRelay = true;
        checkRelay(source);
      }
      prevOnState?.(s);
    };
    startRemote(source);
    every(() => {
      if (document.hidden || suspended || state === 'error' || !comp) return;
      if (everFrame && performance.now() - lastFrameAt > TIMING.remoteNoFrames) lostLink(source, gen);
    }, 1000);
  } else {
    setState('connecting');
    startOwn(source);
  }
  every(evaluate, 1000);

  onDoc('visibilitychange', () => {
    if (destroyed) return;
    if (document.hidden) {
      hiddenSince = performance.now();
      if (remoteSource) {
        after(() => {
          if (document.hidden && hiddenSince && performance.now() - hiddenSince >= TIMING.hiddenSuspend - 50 && !suspended) {
            suspended = true;
            gen++;
            openCtl?.abort();
            removeComponent();
            setState('connecting');
          }
        }, TIMING.hiddenSuspend);
      }
      return;
    }
    hiddenSince = 0;
    graceEnd = performance.now() + TIMING.grace;
    lastProgress = 0;
    if (suspended && remoteSource) {
      suspended = false;
      failures = 0;
      startRemote(remoteSource);
    }
    evaluate();
  });

  opts.signal?.addEventListener('abort', () => destroy(), { once: true });

  function destroy() {
    if (destroyed) return;
    destroyed = true;
    gen++;
    openCtl?.abort();
    for (const id of timers) { clearTimeout(id); clearInterval(id); }
    timers.clear();
    for (const [type, fn] of docListeners) document.removeEventListener(type, fn);
    removeComponent();
    if (stub) {
      try { stub.release?.(); } catch { /* ignore */ }
      stub = null;
    }
    if (document.fullscreenElement === card) document.exitFullscreen().catch(() => {});
    card.remove();
  }

  return { element: card, destroy, state: () => state, video: () => video };
}

// Events screen: the local event journal, newest first, with each event's
// clip (watch, save a copy, show in folder, delete) and the storage strip.
import { el, icon, confirmDialog, wait } from '../dom.js';
import { t, hasKey } from '../i18n/index.js';
import { ApiError, errorFor, isAbort, inWindow } from '../api.js';
import { formatTime, clipCopyName, clipErrText, detectErrText, fmtBytes, durationText, copyBodyInto } from '../eventutil.js';
import { thumbButton, forgetThumb, allowThumb, resetThumbs, pruneThumbs, stopThumbs } from '../thumbs.js';

export const POLL_MS = 5000;
export const SETTINGS_EVERY = 6;
export const PAGE = 100;
export const ONGOING_MS = 15 * 60 * 1000;
const DELETE_SETTLE_MS = 300;
const DELETE_RETRY_MS = 800;

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const word = (prefix, v) => (v && hasKey(prefix + v) ? t(prefix + v) : String(v ?? ''));
const isH265 = (codec) => /^(hvc1|hev1)/i.test(String(codec || ''));

export function playable(ev) {
  const c = ev && ev.clip;
  return isRecord(c) && (c.state === 'ready' || c.state === 'partial') && !c.unavailable;
}

// The folder a clip file is in, or '' when the window cannot show it there.
export function revealPath(ev, clips, caps) {
  if (!caps || caps.reveal !== true || !(Number(caps.v) >= 2) || !playable(ev)) return '';
  const roots = Array.isArray(clips?.roots) ? clips.roots : [];
  const key = ev.clip.root || '';
  const root = roots.find((r) => (key ? r.key === key : r.default === true));
  if (!root || (root.state !== 'ok' && root.state !== 'acl_changed') || typeof root.subdir !== 'string' || !root.subdir) return '';
  return root.subdir.replace(/\/+$/, '') + '/' + ev.id + '.mp4';
}

// New events on top, known ones updated in place, older pages kept.
export function mergeTop(list, fresh) {
  const byId = new Map(fresh.map((e) => [e.id, e]));
  const known = new Set(list.map((e) => e.id));
  const top = fresh.filter((e) => !known.has(e.id));
  return [...top, ...list.map((e) => byId.get(e.id) || e)];
}

function durationWord(ev, now) {
  const start = Date.parse(ev.started_at);
  const end = ev.ended_at ? Date.parse(ev.ended_at) : NaN;
  if (Number.isFinite(start) && Number.isFinite(end)) return durationText(end - start);
  if (Number.isFinite(start) && now - start < ONGOING_MS) return t('events.ongoing');
  return t('events.noEnd');
}

// A clip reply's refusal without reading a large body: only JSON is read.
async function replyError(res) {
  let body = null;
  if ((res.headers.get('Content-Type') || '').includes('json')) body = await res.json().catch(() => null);
  return errorFor(res.status, body, res.headers.get('Retry-After'));
}

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    const ac = new AbortController();
    const st = {
      events: [], next: null, paged: false, loaded: false, error: '',
      camera: ctx.query?.get('camera') || '', cameras: [], settings: null, gen: 0,
      openId: null, caps: undefined, copying: new Set(), revealing: false, ticks: 0,
    };
    const rows = new Map(); // id → {node, key, open}: what the node shows
    let player = null; // {id, video, node}

    const backBtn = el('button', { type: 'button', className: 'icon-btn back-btn', 'aria-label': t('common.back'), title: t('common.back'), onclick: () => ctx.back() }, icon('back'));
    const cloudInput = el('input', { type: 'checkbox', role: 'switch' });
    const cloudRow = el('label', { className: 'switch-row events-cloud', hidden: true }, [cloudInput, el('span', {}, t('events.cloudUpload'))]);
    const strip = el('div', { className: 'events-strip', hidden: true });
    const filter = el('select', { className: 'input events-filter', 'aria-label': t('events.filter') });
    const msg = el('div', { className: 'events-msg' });
    const list = el('div', { className: 'events-list', role: 'list' });
    const moreBtn = el('button', { type: 'button', className: 'btn events-more', hidden: true, onclick: more }, t('events.more'));
    container.append(
      el('div', { className: 'screen-head' }, [backBtn, el('h1', {}, t('events.title'))]),
      el('p', { className: 'muted' }, t('events.hint')),
      cloudRow, strip,
      el('label', { className: 'field events-filter-row' }, [el('span', { className: 'field-label' }, t('events.filter')), filter]),
      msg, list, moreBtn,
    );

    // ---- Settings: cloud switch, storage strip ----
    function drawSettings() {
      const s = st.settings;
      cloudRow.hidden = !(s && s.cloud_available === true);
      cloudInput.checked = Boolean(s && s.cloud_upload);
      const c = s && isRecord(s.clips) ? s.clips : null;
      strip.hidden = !c;
      if (!c) return;
      const parts = [];
      if (typeof c.dir_state === 'string' && c.dir_state !== 'ok') {
        parts.push(el('p', { className: 'tone-bad' }, t('events.clip.stripDirWarn')));
      } else {
        parts.push(el('p', {}, t('events.clip.stripUsage', { used: fmtBytes(c.used_bytes), max: fmtBytes(c.max_bytes) })));
        parts.push(el('p', { className: 'muted' }, t('events.clip.strip', { days: c.retain_days, gb: Math.round((Number(c.max_bytes) / 2 ** 30) * 10) / 10 })));
      }
      parts.push(el('a', { className: 'events-strip-link', href: '#/events/storage' }, t('events.clip.stripLink')));
      strip.replaceChildren(...parts);
    }
    cloudInput.addEventListener('change', async () => {
      const want = cloudInput.checked;
      cloudInput.disabled = true;
      try {
        const r = await api.setDetectionSettings({ cloud_upload: want }, { signal: ac.signal });
        if (isRecord(r)) st.settings = r;
      } catch (e) {
        if (ac.signal.aborted) return;
        ctx.toast(detectErrText(e), true);
      } finally {
        cloudInput.disabled = false;
        if (!ac.signal.aborted) { drawSettings(); draw(); }
      }
    });
    async function readSettings() {
      try {
        const r = await api.detection({ signal: ac.signal, timeout: 10000 });
        if (!isRecord(r)) return;
        st.settings = r;
        if (isRecord(r.clips)) pruneThumbs(r.clips.retain_days);
        drawSettings();
        draw();
      } catch { /* the strip keeps its last state */ }
    }

    // ---- Filter ----
    function drawFilter() {
      const opts = [el('option', { value: '' }, t('events.filterAll'))];
      const names = new Set();
      for (const c of st.cameras) {
        names.add(c.name);
        opts.push(el('option', { value: c.name }, c.label || c.name));
      }
      if (st.camera && !names.has(st.camera)) opts.push(el('option', { value: st.camera }, st.camera));
      filter.replaceChildren(...opts);
      filter.value = st.camera;
    }
    filter.addEventListener('change', () => {
      st.camera = filter.value;
      st.gen++;
      closePlayer();
      resetThumbs();
      st.events = [];
      st.next = null;
      st.paged = false;
      st.loaded = false;
      st.error = '';
      draw();
      read();
    });

    // ---- Reading ----
    async function read() {
      const gen = st.gen;
      try {
        const r = await api.detectionEvents({ limit: PAGE, camera: st.camera }, { signal: ac.signal, timeout: 10000 });
        if (gen !== st.gen || ac.signal.aborted) return;
        const evs = Array.isArray(r?.events) ? r.events.filter((e) => isRecord(e) && typeof e.id === 'string') : [];
        if (!st.paged) {
          st.events = evs;
          st.next = typeof r?.next === 'string' ? r.next : null;
        } else {
          st.events = mergeTop(st.events, evs);
        }
        st.loaded = true;
        st.error = '';
      } catch (e) {
        if (gen !== st.gen || ac.signal.aborted) return;
        if (!st.loaded) st.error = e?.message || t('events.loadFailed');
      }
      draw();
    }
    async function more() {
      if (!st.next) return;
      const gen = st.gen;
      moreBtn.disabled = true;
      try {
        const r = await api.detectionEvents({ limit: PAGE, camera: st.camera, before: st.next }, { signal: ac.signal, timeout: 10000 });
        if (gen !== st.gen) return;
        const evs = Array.isArray(r?.events) ? r.events.filter((e) => isRecord(e) && typeof e.id === 'string') : [];
        const known = new Set(st.events.map((e) => e.id));
        st.events = [...st.events, ...evs.filter((e) => !known.has(e.id))];
        st.next = typeof r?.next === 'string' ? r.next : null;
        st.paged = true;
      } catch (e) {
        if (gen !== st.gen || ac.signal.aborted) return;
        ctx.toast(e?.message || t('events.loadFailed'), true);
      } finally {
        moreBtn.disabled = false;
      }
      draw();
    }

    // ---- Drawing ----
    function clipBlock(ev) {
      const c = isRecord(ev.clip) ? ev.clip : null;
      if (!c) return null;
      const box = el('div', { className: 'event-clip' });
      if (c.state === 'ready' || c.state === 'partial') {
        if (c.unavailable) {
          box.append(el('p', { className: 'muted clip-note' }, t('events.clip.unavailableNote')));
          return box;
        }
        const open = st.openId === ev.id;
        const tags = [];
        if (c.state === 'partial') tags.push(el('span', { className: 'tag', title: c.reason && hasKey(`events.clip.reason.` + c.reason) ? t(`events.clip.reason.` + c.reason) : undefined }, t('events.clip.tag.partial')));
        if (c.short_preroll) tags.push(el('span', { className: 'tag' }, t('events.clip.tag.shortPre')));
        if (c.capped) tags.push(el('span', { className: 'tag' }, t('events.clip.tag.capped')));
        const actions = [
          el('button', { type: 'button', className: 'btn clip-watch', 'aria-expanded': String(open), onclick: () => togglePlayer(ev) }, t(open ? 'events.clip.hide' : 'events.clip.watch')),
        ];
        const rp = revealPath(ev, st.settings?.clips, st.caps);
        // Busy buttons say so with aria-disabled, not disabled: a focused one keeps the focus.
        if (rp) actions.push(el('button', { type: 'button', className: 'btn clip-reveal', 'aria-disabled': st.revealing ? 'true' : undefined, onclick: () => reveal(rp) }, t('events.clip.reveal')));
        const copying = st.copying.has(ev.id);
        actions.push(el('button', { type: 'button', className: 'btn clip-copy', 'aria-disabled': copying ? 'true' : undefined, onclick: () => copy(ev) }, t(copying ? 'events.clip.copying' : 'events.clip.copy')));
        actions.push(el('button', { type: 'button', className: 'btn danger clip-delete', onclick: () => del(ev) }, t('events.clip.delete')));
        box.append(
          thumbButton(ev, api.clipURL(ev.id), t(open ? 'events.clip.hide' : 'events.clip.watch'), () => togglePlayer(ev)),
          el('div', { className: 'clip-side' }, [tags.length ? el('div', { className: 'clip-tags' }, tags) : null, el('div', { className: 'clip-actions' }, actions)]),
        );
        return box;
      }
      if (c.state === 'recording') box.append(el('p', { className: 'muted clip-note' }, t('events.clip.recording')));
      else if (c.state === 'failed') {
        const why = c.reason && hasKey(`events.clip.reason.` + c.reason) ? t(`events.clip.reason.` + c.reason) : '';
        box.append(el('p', { className: 'tone-bad clip-note' }, why ? t('events.clip.failedReason', { reason: why }) : t('events.clip.failed')));
      } else if (c.state === 'deleted') box.append(el('p', { className: 'muted clip-note' }, t('events.clip.deletedNote')));
      else return null;
      return box;
    }
    function buildRow(ev, now) {
      const node = el('div', { className: 'event-row', role: 'listitem', dataset: { id: ev.id, clip: ev.clip?.state || '' } }, [
        el('div', { className: 'event-main' }, [
          el('span', { className: 'event-time' }, formatTime(ev.started_at)),
          el('span', { className: 'event-camera' }, ev.label || ev.camera || ''),
          el('span', { className: 'event-kind' }, [word(`events.kind.`, ev.kind), ev.source ? ' · ' + word(`events.source.`, ev.source) : '']),
          el('span', { className: 'event-dur' }, durationWord(ev, now)),
          el('span', { className: 'event-cloud muted' }, word(`events.cloud.`, ev.cloud)),
        ]),
        clipBlock(ev),
      ]);
      return node;
    }
    const rowKey = (ev, now) => JSON.stringify([ev, durationWord(ev, now), st.copying.has(ev.id), st.revealing, revealPath(ev, st.settings?.clips, st.caps)]);
    // The row's toggles (Watch or Hide, and the thumbnail) say in place whether its player is
    // open: the row is not rebuilt for it, so the pressed toggle keeps the focus.
    function showOpen(r, open) {
      const label = t(open ? 'events.clip.hide' : 'events.clip.watch');
      const watch = r.node.querySelector('.clip-watch');
      if (watch) { watch.textContent = label; watch.setAttribute('aria-expanded', String(open)); }
      const thumb = r.node.querySelector('.thumb');
      if (thumb) { thumb.title = label; thumb.setAttribute('aria-label', label); }
      r.open = open;
    }
    // A row rebuilt under the focus gives it to the same control of the new row, else to the row.
    const FOCUS_KEYS = ['clip-watch', 'thumb', 'clip-reveal', 'clip-copy', 'clip-delete'];
    function replaceRow(old, node) {
      const a = document.activeElement;
      const had = a && old.contains(a) ? FOCUS_KEYS.find((c) => a.classList.contains(c)) || '' : null;
      old.replaceWith(node);
      if (had === null) return;
      let to = had ? node.querySelector('.' + had) : null;
      if (!to) { node.tabIndex = -1; to = node; }
      to.focus({ preventScroll: true });
    }

    function draw() {
      if (ac.signal.aborted) return;
      const now = Date.now();
      if (!st.loaded) {
        msg.replaceChildren(st.error
          ? el('div', { className: 'form-error' }, [el('p', {}, st.error), el('button', { type: 'button', className: 'btn', onclick: () => { st.error = ''; draw(); read(); } }, t('common.retry'))])
          : el('p', { className: 'muted' }, t('common.loading')));
      } else if (!st.events.length) {
        msg.replaceChildren(el('p', { className: 'muted' }, t('events.empty')));
      } else {
        msg.replaceChildren();
      }
      // A player whose clip went away or stopped being playable closes.
      if (player) {
        const ev = st.events.find((e) => e.id === player.id);
        if (!ev || !playable(ev)) closePlayer();
      }
      const want = new Set();
      let prev = null;
      for (const ev of st.events) {
        want.add(ev.id);
        let r = rows.get(ev.id);
        // The open player's row is never rebuilt or moved: a moved video pauses.
        if (!(player && player.id === ev.id && r)) {
          const key = rowKey(ev, now);
          const open = st.openId === ev.id;
          if (!r || r.key !== key) {
            const node = buildRow(ev, now);
            if (r) replaceRow(r.node, node);
            r = { node, key, open };
            rows.set(ev.id, r);
          } else if (r.open !== open) {
            showOpen(r, open);
          }
          const at = prev ? prev.nextSibling : list.firstChild;
          if (at !== r.node) list.insertBefore(r.node, at);
        }
        prev = r.node;
      }
      for (const [id, r] of rows) if (!want.has(id)) { r.node.remove(); rows.delete(id); }
      moreBtn.hidden = !(st.loaded && st.next);
    }

    // ---- Player ----
    function closePlayer() {
      if (!player) return;
      const p = player;
      player = null;
      st.openId = null;
      p.video.pause();
      p.video.removeAttribute('src');
      try { p.video.load(); } catch { /* ignore */ }
      p.node.remove();
      const r = rows.get(p.id);
      if (r) showOpen(r, false);
    }
    function togglePlayer(ev) {
      if (player && player.id === ev.id) { closePlayer(); draw(); return; }
      closePlayer();
      const r = rows.get(ev.id);
      if (!r) return;
      st.openId = ev.id;
      showOpen(r, true);
      const codec = String(ev.clip?.codec || '');
      const note = el('p', { className: 'clip-note', hidden: true });
      const video = el('video', { className: 'clip-video', controls: true, preload: 'metadata', playsInline: true });
      const node = el('div', { className: 'clip-player' }, [video, note]);
      const p = { id: ev.id, video, node };
      player = p;
      r.node.append(node);
      const noCodec = () => { note.textContent = t(isH265(codec) ? 'events.clip.noCodec265' : 'events.clip.noCodec'); note.hidden = false; video.hidden = true; };
      const type = 'video/mp4' + (codec ? '; codecs="' + codec + '"' : '');
      if (!video.canPlayType(type)) { noCodec(); return; }
      video.addEventListener('loadedmetadata', () => { if (player === p) video.play().catch(() => {}); });
      video.addEventListener('error', async () => {
        if (player !== p) return;
        const code = video.error?.code;
        if (code !== 3 && code !== 4) return;
        let served = false;
        try {
          const res = await fetch(api.clipURL(ev.id), { method: 'HEAD', credentials: 'same-origin', signal: ac.signal });
          served = res.ok;
        } catch { /* not served */ }
        if (player !== p) return;
        if (served) { noCodec(); return; }
        note.textContent = t('events.clip.playFail');
        note.hidden = false;
        video.hidden = true;
        read();
      });
      video.src = api.clipURL(ev.id);
    }

    // ---- Delete ----
    async function del(ev) {
      if (!(await confirmDialog(t('events.clip.deleteConfirm'), t('events.clip.delete')))) return;
      if (ac.signal.aborted) return;
      let active = false;
      if (player && player.id === ev.id) { closePlayer(); draw(); active = true; }
      if (forgetThumb(ev.id)) active = true;
      // The host cannot delete a file that is still being read.
      if (active && !(await wait(DELETE_SETTLE_MS, ac.signal))) return;
      const retryable = (e) => e?.code === 'DETECTION_FAILED' || e?.status === 500;
      let err = null;
      try {
        await api.deleteClip(ev.id, { signal: ac.signal });
      } catch (e) {
        err = e;
        if (retryable(e) && !ac.signal.aborted) {
          if (!(await wait(DELETE_RETRY_MS, ac.signal))) return;
          try {
            await api.deleteClip(ev.id, { signal: ac.signal });
            err = null;
          } catch (e2) {
            err = e2;
          }
        }
      }
      if (ac.signal.aborted) return;
      if (err && err.code !== 'CLIP_NOT_FOUND') {
        allowThumb(ev.id);
        ctx.toast(clipErrText(err), true);
        if (err.code === 'CLIP_UNAVAILABLE') read();
        return;
      }
      ctx.toast(t('events.clip.deleteDone'));
      st.events = st.events.map((e) => (e.id === ev.id ? { ...e, clip: { ...(e.clip || {}), state: 'deleted' } } : e));
      draw();
      readSettings();
      read();
    }

    // ---- Show in folder ----
    async function reveal(path) {
      if (st.revealing) return;
      st.revealing = true;
      draw();
      try {
        const r = await api.revealClipFile(path);
        if (ac.signal.aborted) return;
        if (!(r && r.ok === true)) {
          const code = r?.error;
          ctx.toast(t(code === 'CLIP_REVEAL_NOT_FOUND' ? 'events.clip.reveal.err.notFound' : code === 'CLIP_REVEAL_NO_ACCESS' ? 'events.clip.reveal.err.noAccess' : 'events.clip.reveal.err.failed'), true);
        }
      } finally {
        st.revealing = false;
        draw();
      }
    }

    // ---- Save a copy ----
    function download(ev) {
      const name = clipCopyName(ev);
      const a = el('a', { href: api.clipURL(ev.id, name), download: name, hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      // The desktop window (told apart by its message binding) reports where it saved the
      // download itself (shell.js); a browser says nothing of one it saves on its own.
      if (!inWindow()) ctx.toast(t('events.clip.copyDownloading'));
    }
    async function copy(ev) {
      if (st.copying.has(ev.id)) return;
      st.copying.add(ev.id);
      draw();
      const url = api.clipURL(ev.id);
      try {
        let head;
        try {
          head = await fetch(url, { method: 'HEAD', credentials: 'same-origin', signal: ac.signal });
        } catch (e) {
          if (!isAbort(e)) ctx.toast(t('events.clip.copyFail'), true);
          return;
        }
        if (head.status === 404 || head.status === 409) {
          ctx.toast(clipErrText(new ApiError(head.status, '', head.status === 404 ? 'CLIP_NOT_FOUND' : 'CLIP_UNAVAILABLE')), true);
          read();
          return;
        }
        if (!head.ok) { ctx.toast(t('events.clip.copyFail'), true); return; }
        const pick = globalThis.showSaveFilePicker;
        if (typeof pick !== 'function') { download(ev); return; }
        let handle;
        try {
          handle = await pick.call(globalThis, {
            suggestedName: clipCopyName(ev),
            types: [{ description: 'MP4', accept: { 'video/mp4': ['.mp4'] } }],
            id: 'kx-clip-copy',
            startIn: 'videos',
          });
        } catch (e) {
          if (e?.name === 'AbortError') return;
          if (e?.name === 'SecurityError' || e?.name === 'NotAllowedError') { download(ev); return; }
          ctx.toast(t('events.clip.copyFail'), true);
          return;
        }
        // Streamed straight into the file: an error midway aborts the
        // writable, which commits nothing. The chosen file is never deleted.
        try {
          const res = await fetch(url, { credentials: 'same-origin', signal: ac.signal });
          if (!res.ok) { ctx.toast(clipErrText(await replyError(res)), true); return; }
          const w = await handle.createWritable();
          await copyBodyInto(res.body, w, ac.signal);
          if (!ac.signal.aborted) ctx.toast(t('events.clip.copyDone'));
        } catch (e) {
          if (!ac.signal.aborted) ctx.toast(t('events.clip.copyFail'), true);
        }
      } finally {
        st.copying.delete(ev.id);
        draw();
      }
    }

    // ---- Polling ----
    let timer = null;
    const visible = () => document.visibilityState !== 'hidden';
    function tick() {
      timer = setTimeout(tick, POLL_MS);
      if (!visible()) return;
      st.ticks++;
      read();
      if (st.ticks % SETTINGS_EVERY === 0) readSettings();
    }
    const onVis = () => { if (visible()) { read(); } };
    document.addEventListener('visibilitychange', onVis);

    drawFilter();
    draw();
    api.listCameras({ signal: ac.signal, timeout: 10000 }).then((l) => { st.cameras = Array.isArray(l) ? l : []; drawFilter(); }, () => {});
    api.clipBridges?.().then((c) => { st.caps = isRecord(c) ? c : null; draw(); }, () => { st.caps = null; });
    await Promise.all([readSettings(), read()]);
    timer = setTimeout(tick, POLL_MS);
    return {
      destroy() {
        ac.abort();
        clearTimeout(timer);
        document.removeEventListener('visibilitychange', onVis);
        closePlayer();
        stopThumbs();
      },
    };
  },
};

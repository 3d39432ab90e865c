// Clip thumbnails: one frame of each clip, taken in the page from the clip
// file itself and kept in local storage. One frame is decoded at a time; a
// button starts its job only when it comes near the viewport. A clip about
// to be deleted is blocked first, so that no decoder holds its file open.
import { el } from './dom.js';

export const THUMB_MAX = 150;
const PREFIX = 'korvane.thumb.';
const RECENT_MS = 1500;
const WIDTH = 160;
const DAY_MS = 86400000;

const mem = new Map(); // id → data URL
const blocked = new Set();
const queue = []; // {id, url, ev, img}
const lastEnd = new Map(); // id → performance.now() when its job ended
let running = null; // {id, video, done}
let observer = null;
const watched = new Map(); // button → {id, url, ev, img}

function store() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

function readStored(id) {
  try {
    const s = store()?.getItem(PREFIX + id);
    if (!s) return '';
    const v = JSON.parse(s);
    return v && typeof v.d === 'string' && v.d.startsWith('data:image/') ? v.d : '';
  } catch {
    return '';
  }
}

function storedEntries() {
  const s = store();
  const out = [];
  if (!s) return out;
  try {
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (!k || !k.startsWith(PREFIX)) continue;
      let at = 0;
      try { at = Number(JSON.parse(s.getItem(k))?.t) || 0; } catch { /* unreadable: oldest */ }
      out.push({ k, at });
    }
  } catch { /* storage gone: nothing listed */ }
  return out;
}

function removeKey(k) {
  try { store()?.removeItem(k); } catch { /* ignore */ }
}

// Keeps at most THUMB_MAX frames, dropping the oldest events first. A full
// storage only means the frame is not remembered.
function saveStored(id, at, data) {
  const s = store();
  if (!s) return;
  const all = storedEntries().filter((e) => e.k !== PREFIX + id).sort((a, b) => a.at - b.at);
  while (all.length >= THUMB_MAX) removeKey(all.shift().k);
  try {
    s.setItem(PREFIX + id, JSON.stringify({ t: at, d: data }));
  } catch {
    // Quota: free the oldest quarter once and try again, else give up.
    for (const e of all.slice(0, Math.ceil(all.length / 4))) removeKey(e.k);
    try { s.setItem(PREFIX + id, JSON.stringify({ t: at, d: data })); } catch { /* not remembered */ }
  }
}

// Where the frame is taken: the pre-roll plus half the event, at least 1 s
// after the event start and at most 0.2 s before the clip's end.
export function thumbTime(ev, duration) {
  const clip = ev?.clip || {};
  const pre = Math.max(0, Number(clip.pre_ms) || 0) / 1000;
  const start = Date.parse(ev?.started_at);
  const end = Date.parse(ev?.ended_at);
  let len = Number.isFinite(start) && Number.isFinite(end) && end > start ? (end - start) / 1000 : NaN;
  if (!Number.isFinite(len)) len = Math.max(0, (Number(clip.duration_ms) || 0) / 1000 - pre);
  let at = pre + Math.max(1, len / 2);
  if (Number.isFinite(duration) && duration > 0) at = Math.min(at, duration - 0.2);
  return Math.max(0, at);
}

function pump() {
  if (running || !queue.length) return;
  const job = queue.shift();
  if (blocked.has(job.id) || mem.has(job.id)) {
    if (mem.has(job.id)) job.img.src = mem.get(job.id);
    pump();
    return;
  }
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  video.playsInline = true;
  let finished = false;
  const done = (data) => {
    if (finished) return;
    finished = true;
    clearTimeout(limit);
    video.removeAttribute('src');
    try { video.load(); } catch { /* ignore */ }
    lastEnd.set(job.id, performance.now());
    if (running && running.id === job.id) running = null;
    if (data && !blocked.has(job.id)) {
      mem.set(job.id, data);
      const at = Date.parse(job.ev?.started_at);
      saveStored(job.id, Number.isFinite(at) ? at : Date.now(), data);
      for (const [, w] of watched) if (w.id === job.id) w.img.src = data;
      job.img.src = data;
    }
    pump();
  };
  const limit = setTimeout(() => done(''), 20000);
  running = { id: job.id, video, done };
  video.addEventListener('loadedmetadata', () => { video.currentTime = thumbTime(job.ev, video.duration); }, { once: true });
  video.addEventListener('seeked', () => {
    try {
      const w = WIDTH;
      const h = Math.max(1, Math.round((video.videoHeight / Math.max(1, video.videoWidth)) * w));
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      c.getContext('2d').drawImage(video, 0, 0, w, h);
      done(c.toDataURL('image/jpeg', 0.7));
    } catch {
      done('');
    }
  }, { once: true });
  video.addEventListener('error', () => done(''), { once: true });
  video.src = job.url;
}

function enqueue(w) {
  if (blocked.has(w.id)) return;
  if (mem.has(w.id)) { w.img.src = mem.get(w.id); return; }
  const s = readStored(w.id);
  if (s) { mem.set(w.id, s); w.img.src = s; return; }
  if (running?.id === w.id || queue.some((q) => q.id === w.id)) return;
  queue.push(w);
  pump();
}

function ensureObserver() {
  if (observer || typeof IntersectionObserver !== 'function') return;
  observer = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const w = watched.get(e.target);
      observer.unobserve(e.target);
      if (w) enqueue(w);
    }
  }, { rootMargin: '200px 0px' });
}

// A button showing the clip's frame; the frame loads when the button comes
// within 200 px of the viewport.
export function thumbButton(ev, url, label, onClick) {
  const img = el('img', { className: 'thumb-img', alt: '', width: WIDTH, height: 90 });
  const btn = el('button', { type: 'button', className: 'thumb', title: label, 'aria-label': label, onclick: onClick }, img);
  const w = { id: ev.id, url, ev, img };
  // Buttons of rebuilt rows are no longer on the page.
  for (const [b] of watched) if (!b.isConnected && b !== btn) { observer?.unobserve(b); watched.delete(b); }
  const known = mem.get(ev.id) || (!blocked.has(ev.id) && readStored(ev.id));
  if (known) {
    mem.set(ev.id, known);
    img.src = known;
    return btn;
  }
  ensureObserver();
  watched.set(btn, w);
  if (observer) observer.observe(btn);
  else enqueue(w);
  return btn;
}

// Drops the clip's frame everywhere and blocks new ones until allowThumb.
// True when a job for that clip was running or ended less than 1.5 s ago.
export function forgetThumb(id) {
  blocked.add(id);
  let active = false;
  for (let i = queue.length - 1; i >= 0; i--) if (queue[i].id === id) queue.splice(i, 1);
  if (running && running.id === id) {
    active = true;
    running.done('');
  }
  const end = lastEnd.get(id);
  if (end !== undefined && performance.now() - end < RECENT_MS) active = true;
  mem.delete(id);
  removeKey(PREFIX + id);
  for (const [b, w] of watched) if (w.id === id) { w.img.removeAttribute('src'); observer?.unobserve(b); watched.delete(b); }
  return active;
}

export function allowThumb(id) {
  blocked.delete(id);
}

// The previous rendering's buttons are no longer watched.
export function resetThumbs() {
  observer?.disconnect();
  watched.clear();
  queue.length = 0;
}

// Stored frames of events older than the retention days plus one day go.
export function pruneThumbs(days, now = Date.now()) {
  const d = Number(days);
  if (!Number.isFinite(d) || d <= 0) return;
  const before = now - (d + 1) * DAY_MS;
  for (const e of storedEntries()) if (e.at < before) removeKey(e.k);
}

// Leaving the screen ends all thumbnail work.
export function stopThumbs() {
  resetThumbs();
  observer = null;
  running?.done('');
  running = null;
}

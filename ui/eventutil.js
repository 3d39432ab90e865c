// Texts and names shared by the events screen, the detection dialog and the
// clip storage screen. Pure: no DOM, no requests; the unit tests import it
// under node.
import { t, tIn, currentLang } from './i18n/index.js';

const GIB = 2 ** 30;
const MIB = 2 ** 20;

function toDate(v) {
  if (v === null || v === undefined || v === '') return null;
  const d = v instanceof Date ? v : new Date(typeof v === 'number' ? v : String(v));
  return Number.isFinite(d.getTime()) ? d : null;
}

// A time stamp in the interface language's local form; '' when unreadable.
export function formatTime(v, lang = currentLang()) {
  const d = toDate(v);
  if (!d) return '';
  try {
    return d.toLocaleString(lang, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' });
  } catch {
    return d.toISOString();
  }
}

// Characters no file system of a user's machine takes in a name: the
// Windows set as well, since a copy may land on a stick formatted for it.
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f\u007f]/g;
const TRAIL = /[.\s]+$/u;
const NAME_MAX = 60;

// A name that is safe as part of a file name; "camera" when nothing is left.
export function safeFileName(s) {
  let v = String(s ?? '').replace(FORBIDDEN, '_').replace(/_+/g, '_').replace(TRAIL, '');
  // Code points, so that a surrogate pair is never cut in half.
  const cps = Array.from(v);
  if (cps.length > NAME_MAX) v = cps.slice(0, NAME_MAX).join('');
  v = v.replace(TRAIL, '');
  return v || 'camera';
}

const two = (n) => String(n).padStart(2, '0');

// "Korvane_<label>_YYYY-MM-DD_HH-MM-SS.mp4" in local time; without the time
// part when the start cannot be read.
export function clipCopyName(ev) {
  const name = safeFileName((ev && (ev.label || ev.camera)) || '');
  const d = toDate(ev && ev.started_at);
  if (!d) return 'Korvane_' + name + '.mp4';
  const day = d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
  const time = two(d.getHours()) + '-' + two(d.getMinutes()) + '-' + two(d.getSeconds());
  return 'Korvane_' + name + '_' + day + '_' + time + '.mp4';
}

const DIR_KEYS = {
  INVALID: 'events.clip.dir.err.invalid',
  NOT_FOUND: 'events.clip.dir.err.notFound',
  NETWORK: 'events.clip.dir.err.network',
  FORBIDDEN: 'events.clip.dir.err.forbidden',
  REPARSE: 'events.clip.dir.err.reparse',
  FILESYSTEM: 'events.clip.dir.err.filesystem',
  NO_ACCESS: 'events.clip.dir.err.noAccess',
  NOT_PREPARED: 'events.clip.dir.err.notPrepared',
  ACL: 'events.clip.dir.err.acl',
  OWNER: 'events.clip.dir.err.owner',
  FOREIGN: 'events.clip.dir.err.foreign',
  LOW_SPACE: 'events.clip.dir.err.lowSpace',
  LIMIT: 'events.clip.dir.err.limit',
  UNSUPPORTED: 'events.clip.dir.err.unsupported',
};

// Text of a clips-folder refusal; '' for a code that is not one.
export function dirErrText(code, reason) {
  const c = String(code || '');
  if (!c.startsWith('CLIPS_DIR_')) return '';
  const suffix = c.slice('CLIPS_DIR_'.length);
  if (!Object.prototype.hasOwnProperty.call(DIR_KEYS, suffix)) return '';
  if (suffix === 'FORBIDDEN' && reason === 'data_dir') return t('events.clip.dir.err.forbiddenData');
  if (suffix === 'FORBIDDEN' && reason === 'nested') return t('events.clip.dir.err.forbiddenNested');
  if (suffix === 'REPARSE' && reason === 'cloud_sync') return t('events.clip.dir.err.cloudSync');
  return t(DIR_KEYS[suffix]);
}

const DETECT_KEYS = {
  LIMIT: 'detect.err.limit',
  LIMIT_CLIP: 'detect.err.limitClip',
  INVALID_VALUE: 'detect.err.invalid',
  DATA_READ_ONLY: 'detect.err.readOnly',
  MODE_UNAVAILABLE: 'detect.err.mode',
  CAMERA_NOT_FOUND: 'detect.err.notFound',
  CLIP_BUSY: 'err.clip_busy',
};

// Text of a failed detection request (an ApiError or anything thrown).
export function detectErrText(e) {
  const code = e && typeof e.code === 'string' ? e.code : '';
  const reason = e && e.data && typeof e.data.reason === 'string' ? e.data.reason : '';
  const dir = dirErrText(code, reason);
  if (dir) return dir;
  if (Object.prototype.hasOwnProperty.call(DETECT_KEYS, code)) return t(DETECT_KEYS[code]);
  const m = e && typeof e.message === 'string' ? e.message : '';
  return m || t('detect.err.generic');
}

// Text of a failed clip request (play, copy, delete).
export function clipErrText(e) {
  const code = e && typeof e.code === 'string' ? e.code : '';
  if (code === 'CLIP_NOT_FOUND') return t('events.clip.err.notFound');
  if (code === 'CLIP_RECORDING') return t('events.clip.err.recording');
  if (code === 'CLIP_UNAVAILABLE') return t('events.clip.err.unavailable');
  if (code === 'CLIP_BUSY' || code === 'DETECTION_FAILED' || (e && e.status === 500)) return t('events.clip.err.busy');
  return detectErrText(e);
}

// Under 1 GiB whole MB (MiB rounded), else GB with at most one decimal, in
// the interface language's number form.
export function fmtBytes(n, lang = currentLang()) {
  const v = Number(n);
  const b = Number.isFinite(v) && v > 0 ? v : 0;
  if (b < GIB) {
    const mb = new Intl.NumberFormat(lang, { maximumFractionDigits: 0 }).format(Math.round(b / MIB));
    return tIn(lang, 'events.clip.unit.mb', { n: mb });
  }
  const gb = new Intl.NumberFormat(lang, { maximumFractionDigits: 1 }).format(Math.round((b / GIB) * 10) / 10);
  return tIn(lang, 'events.clip.unit.gb', { n: gb });
}

// Duration words of an event: seconds under a minute, minutes and seconds
// under an hour, else hours and minutes.
export function durationText(ms) {
  const s = Math.max(0, Math.round(Number(ms) / 1000) || 0);
  if (s < 60) return t('events.dur.s', { s });
  if (s < 3600) return t('events.dur.ms', { m: Math.floor(s / 60), s: s % 60 });
  return t('events.dur.hm', { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
}

// Copies a response body into a file's writable stream through one reused buffer: each filled
// part is written before the next read, so a copy of any size holds about one buffer. (A plain
// pipe hands every chunk over as a fresh array, and a fast download piles tens of megabytes up
// before the collector runs.) Closes the writable when the body ends; on a failure or `signal`
// aborts it, which commits nothing, and rethrows.
//
// What a long copy leaves for the collector is a fixed amount per part (the read's and the
// write's promises, views and results), so the buffer's size trades its own bytes against that
// garbage: half a megabyte keeps the sum lowest for clips of hundreds of megabytes. The whole copy
// goes through one writer: the writable's own write() takes a writer and releases it on every
// call, and each release rejects that writer's promises with a fresh error.
export const COPY_BUF = 1 << 19;
export async function copyBodyInto(body, writable, signal) {
  let reader;
  try {
    reader = body.getReader({ mode: 'byob' });
  } catch {
    return body.pipeTo(writable, { signal });
  }
  const writer = writable.getWriter();
  const stop = () => reader.cancel().catch(() => {});
  signal?.addEventListener('abort', stop);
  try {
    // A full part's view goes back as the next read's: one object less per part.
    let view = new Uint8Array(COPY_BUF);
    for (;;) {
      signal?.throwIfAborted();
      const { value, done } = await reader.read(view);
      if (done) break;
      signal?.throwIfAborted();
      await writer.write(value);
      view = value.byteLength === COPY_BUF ? value : new Uint8Array(value.buffer);
    }
    await writer.close();
  } catch (e) {
    await writer.abort(e).catch(() => {});
    stop();
    throw e;
  } finally {
    signal?.removeEventListener('abort', stop);
  }
}

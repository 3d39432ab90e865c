// Detection dialog of an own camera: mode, sensitivity and source write at
// once; clip recording and its sound are switched on only after a warning.
import { el, openDialog } from '../dom.js';
import { t, hasKey } from '../i18n/index.js';
import { detectErrText, formatTime } from '../eventutil.js';

export const POLL_MS = 5000;
const GROUPS = {
  mode: ['off', 'motion', 'person', 'objects'],
  sensitivity: ['low', 'medium', 'high'],
  source: ['auto', 'camera', 'snapshot'],
};
const DISABLED_MODES = new Set(['person', 'objects']);
const GROUP_KEYS = { mode: ['detect.mode.legend', `detect.mode.`], sensitivity: ['detect.sens.legend', `detect.sens.`], source: ['detect.source.legend', `detect.source.`] };
const GOOD = new Set(['running']);
const BAD = new Set(['unreachable', 'auth_failed', 'error']);
const CLIP_GOOD = new Set(['ready']);
const CLIP_BAD = new Set(['unavailable', 'limit', 'disk_full', 'dir_unavailable']);
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const known = (key) => (hasKey(key) ? t(key) : '');

export function defaultEntry(name) {
  return {
    name, mode: 'off', sensitivity: 'medium', source: 'auto', clip: false, clip_audio: false,
    state: { status: 'off', active_source: 'none', reason: '', last_event_at: null },
    clip_state: { status: 'off', reason: '', codec: '' },
  };
}

// The codec names of the host's clip_state as the owner knows them.
const AUDIO_NAMES = { PCMA: 'G.711', PCMU: 'G.711' };

// The clip status lines of an entry: [{text, tone}], tone 'muted' for the
// notes (the reason, the H.265 note, and the audio the clips go without
// while clip audio is on).
export function clipLines(entry) {
  const cs = isRecord(entry?.clip_state) ? entry.clip_state : {};
  const lines = [];
  const st = cs.status ? known(`detect.clip.status.` + cs.status) : '';
  if (st) lines.push({ text: st, tone: CLIP_GOOD.has(cs.status) ? 'good' : CLIP_BAD.has(cs.status) ? 'bad' : '' });
  const why = cs.reason ? known(`detect.clip.reason.` + cs.reason) : '';
  if (why) lines.push({ text: why, tone: 'muted' });
  if (cs.status === 'ready' && /^(hvc1|hev1)/i.test(String(cs.codec || ''))) lines.push({ text: t('detect.clip.h265'), tone: 'muted' });
  const lost = typeof cs.audio_lost === 'string' ? cs.audio_lost : '';
  if (lost && entry.clip_audio) lines.push({ text: t('detect.clip.audioLost', { codec: AUDIO_NAMES[lost] || lost }), tone: 'muted' });
  return lines;
}

// The status lines of an entry: [{text, tone}] (the reason alone for
// "unsupported").
export function statusLines(entry) {
  const s = isRecord(entry?.state) ? entry.state : {};
  const lines = [];
  const reason = s.reason ? known(`detect.reason.` + s.reason) : '';
  if (s.status === 'unsupported') {
    if (reason) lines.push({ text: reason, tone: '' });
    return lines;
  }
  let main = '';
  if (s.status === 'running') main = known(`detect.running.` + s.active_source) || known('detect.status.running');
  else if (s.status) main = known(`detect.status.` + s.status);
  if (main) lines.push({ text: main, tone: GOOD.has(s.status) ? 'good' : BAD.has(s.status) ? 'bad' : '' });
  if (reason) lines.push({ text: reason, tone: '' });
  return lines;
}

// A warning with its points; resolves true only for OK.
function warn(title, points, okLabel) {
  return new Promise((resolve) => {
    let answer = false;
    const ok = el('button', { type: 'button', className: 'btn primary warn-ok', onclick: () => { answer = true; d.close(); } }, okLabel);
    const cancel = el('button', { type: 'button', className: 'btn warn-cancel', onclick: () => d.close() }, t('common.cancel'));
    const d = openDialog(title, el('div', { className: 'detect-warn' }, [
      el('ul', {}, points.map((p) => el('li', {}, p))),
      el('div', { className: 'dialog-actions' }, [cancel, ok]),
    ]), { onClose: () => resolve(answer) });
  });
}

export function openDetectionDialog(cam, ctx, onClosed) {
  const { api } = ctx;
  const ac = new AbortController();
  let entry = defaultEntry(cam.name);
  let settings = null;
  let loaded = false;
  let pending = null; // the patch being written
  let warning = false;
  let timer = null;

  const err = el('p', { className: 'form-error', role: 'alert', hidden: true });
  const statusBox = el('div', { className: 'detect-status' });
  const lastLine = el('p', { className: 'muted detect-last' });
  const cloudLine = el('p', { className: 'detect-cloud', hidden: true });
  const radios = {};
  const sets = [];
  for (const [group, values] of Object.entries(GROUPS)) {
    const [legend, prefix] = GROUP_KEYS[group];
    radios[group] = {};
    const labels = values.map((v) => {
      const input = el('input', { type: 'radio', name: 'detect-' + group, value: v });
      input.addEventListener('change', () => change(group, v));
      radios[group][v] = input;
      return el('label', {}, [input, el('span', {}, t(prefix + v))]);
    });
    const fs = el('fieldset', { className: 'detect-' + group }, [el('legend', {}, t(legend)), ...labels]);
    sets.push(fs);
  }
  const clipInput = el('input', { type: 'checkbox', className: 'detect-clip-input' });
  const audioInput = el('input', { type: 'checkbox', className: 'detect-audio-input' });
  const clipHint = el('p', { className: 'muted detect-clip-hint', hidden: true }, t('detect.clip.needDetect'));
  const clipStatus = el('div', { className: 'detect-clip-status' });
  const clipSet = el('fieldset', { className: 'detect-clip' }, [
    el('legend', {}, t('detect.clip.legend')),
    el('label', {}, [clipInput, el('span', {}, t('detect.clip.enable'))]),
    clipHint,
    el('label', {}, [audioInput, el('span', {}, t('detect.clip.audio'))]),
    el('p', { className: 'muted' }, t('detect.clip.audioNote')),
    clipStatus,
  ]);
  const eventsLink = el('a', { href: '#/events?camera=' + encodeURIComponent(cam.name), className: 'detect-events-link' }, t('detect.eventsLink'));
  const body = el('div', { className: 'detect-dialog' }, [
    err, statusBox, lastLine, cloudLine, ...sets, clipSet,
    el('div', { className: 'dialog-actions' }, [eventsLink, el('span', { className: 'spacer' }), el('button', { type: 'button', className: 'btn', onclick: () => dlg.close() }, t('detect.close'))]),
  ]);
  body.addEventListener('click', (e) => { if (e.target.closest('a[href^="#/events"]')) dlg.close(); });

  function draw() {
    for (const [group, values] of Object.entries(GROUPS)) {
      for (const v of values) {
        const input = radios[group][v];
        input.checked = (pending && group in pending ? pending[group] : entry[group]) === v;
        input.disabled = Boolean(pending) || !loaded || (group === 'mode' && DISABLED_MODES.has(v));
      }
    }
    statusBox.replaceChildren(...statusLines(entry).map((l) => el('p', { className: l.tone ? 'tone-' + l.tone : undefined }, l.text)));
    const last = entry.state?.last_event_at;
    lastLine.textContent = last ? t('detect.lastEvent', { time: formatTime(last) }) : t('detect.noEvents');
    lastLine.hidden = !last && entry.mode === 'off';
    const cloudOn = Boolean(settings && settings.cloud_available && settings.cloud_upload);
    cloudLine.hidden = !cloudOn;
    if (cloudOn) cloudLine.replaceChildren(t('detect.cloud.sent'), ' ', el('a', { className: 'detect-cloud-link', href: '#/events' }, t('events.title')));
    const modeOff = entry.mode === 'off';
    clipInput.checked = Boolean(entry.clip);
    clipInput.disabled = Boolean(pending) || !loaded || warning || (!entry.clip && modeOff);
    clipHint.hidden = !(modeOff && !entry.clip);
    audioInput.checked = Boolean(entry.clip_audio);
    audioInput.disabled = Boolean(pending) || !loaded || warning || !entry.clip;
    clipStatus.replaceChildren(...clipLines(entry).map((l) => el('p', { className: l.tone === 'muted' ? 'muted' : l.tone ? 'tone-' + l.tone : undefined }, l.text)));
  }

  function take(r) {
    if (!isRecord(r)) return false;
    settings = r;
    const e = Array.isArray(r.cameras) ? r.cameras.find((c) => c && c.name === cam.name) : null;
    if (e) entry = { ...defaultEntry(cam.name), ...e };
    return true;
  }
  async function read() {
    try {
      const r = await api.detection({ signal: ac.signal, timeout: 10000 });
      if (ac.signal.aborted) return;
      if (take(r)) { loaded = true; err.hidden = true; }
    } catch (e) {
      if (ac.signal.aborted) return;
      if (!loaded) { err.textContent = e?.message || t('detect.loadFailed'); err.hidden = false; }
    }
    draw();
  }

  async function write(patch) {
    pending = patch;
    draw();
    try {
      const r = await api.setCameraDetection(cam.name, patch, { signal: ac.signal });
      if (ac.signal.aborted) return;
      if (isRecord(r) && typeof r.mode === 'string') entry = { ...defaultEntry(cam.name), ...r };
    } catch (e) {
      if (ac.signal.aborted) return;
      ctx.toast(detectErrText(e), true);
    } finally {
      pending = null;
      if (!ac.signal.aborted) draw();
    }
    if (!ac.signal.aborted) read();
  }

  function change(group, v) {
    // One write at a time: a change meanwhile snaps back to the host's state.
    if (pending || !loaded) { draw(); return; }
    if (entry[group] === v) return;
    write({ [group]: v });
  }

  clipInput.addEventListener('change', async () => {
    if (pending || warning || !loaded) { draw(); return; }
    if (!clipInput.checked) { write({ clip: false }); return; }
    if (entry.mode === 'off') { draw(); return; }
    clipInput.checked = false;
    warning = true;
    draw();
    const c = isRecord(settings?.clips) ? settings.clips : {};
    const days = Number.isFinite(Number(c.retain_days)) && Number(c.retain_days) > 0 ? Number(c.retain_days) : 7;
    const gb = Number(c.max_bytes) > 0 ? Math.round((Number(c.max_bytes) / 2 ** 30) * 10) / 10 : 5;
    const ok = await warn(t('detect.clip.warn.title'), [
      t('detect.clip.warn.video'), t('detect.clip.warn.traffic'), t('detect.clip.warn.sessions'),
      t('detect.clip.warn.storage') + ' ' + t('events.clip.strip', { days, gb }),
    ], t('detect.clip.warn.ok'));
    warning = false;
    if (ac.signal.aborted) return;
    if (ok && entry.mode !== 'off' && !pending) write({ clip: true });
    else draw();
  });
  audioInput.addEventListener('change', async () => {
    if (pending || warning || !loaded) { draw(); return; }
    if (!audioInput.checked) { write({ clip_audio: false }); return; }
    if (!entry.clip) { draw(); return; }
    audioInput.checked = false;
    warning = true;
    draw();
    const ok = await warn(t('detect.clip.audioWarn.title'), [t('detect.clip.audioWarn.text')], t('detect.clip.audioWarn.ok'));
    warning = false;
    if (ac.signal.aborted) return;
    if (ok && entry.clip && !pending) write({ clip_audio: true });
    else draw();
  });

  const dlg = openDialog(t('detect.title'), body, {
    className: 'dialog-wide',
    onClose: () => { ac.abort(); clearTimeout(timer); document.removeEventListener('visibilitychange', onVis); onClosed?.(); },
  });
  const tick = () => {
    timer = setTimeout(tick, POLL_MS);
    if (document.visibilityState !== 'hidden' && !pending && !warning) read();
  };
  const onVis = () => { if (document.visibilityState !== 'hidden' && !pending && !warning) read(); };
  document.addEventListener('visibilitychange', onVis);
  draw();
  read();
  timer = setTimeout(tick, POLL_MS);
  return dlg;
}

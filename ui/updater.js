// The interface's update controller: the banner above the screen area, the status poll, the
// download-then-apply flow, and the panel that asks for an update while the cloud refuses this
// version. Every change goes out as the window event "update-state" (the status plus `required`).
import { el, confirmDialog } from './dom.js';
import { t } from './i18n/index.js';
import { updateStateText } from './screens/status.js';

const FAST = new Set(['downloading', 'ready_to_launch', 'launching']);
const STEPS = new Set(['checking', 'downloading', 'ready', 'ready_to_launch', 'launching']);
const CAN_START = new Set(['idle', 'ready', 'error']);
export const UPDATE_TIMING = { every: 60000, busyEvery: 2000, limit: 10000, flowEvery: 2000, flowFails: 5 };

// Whether the banner shows for a status record.
export function bannerShown(s) {
  return Boolean(s && s.enabled && (s.available || STEPS.has(s.state)));
}

export function createUpdater({ api, before, toast = () => {}, openExternal, win = window, doc = document, timing = UPDATE_TIMING } = {}) {
  let st = null;
  let seen426 = false;
  let timer = null;
  let stopped = false;
  let flowing = false;
  const ac = new AbortController();
  const box = el('div', { className: 'update-banner', role: 'status', hidden: true });
  before?.before(box);
  // The screen area ends above the banner (--update-h: its height and gap while it shows).
  const boxHeight = () => doc.documentElement?.style.setProperty('--update-h', (box.hidden ? 0 : box.offsetHeight + 12) + 'px');
  if (typeof ResizeObserver === 'function') new ResizeObserver(boxHeight).observe(box);
  const panels = new Set();

  const required = () => Boolean(st?.required) || seen426;
  const sleep = (ms) => new Promise((r) => { const h = setTimeout(r, ms); ac.signal.addEventListener('abort', () => { clearTimeout(h); r(); }, { once: true }); });

  function emit() {
    win.dispatchEvent(new CustomEvent('update-state', { detail: { ...(st || {}), required: required() } }));
  }
  function actions(s) {
    const out = [];
    if (s?.enabled && s.available && CAN_START.has(s.state)) {
      out.push(el('button', { type: 'button', className: 'btn primary update-go', disabled: flowing, onclick: () => start() }, t('update.button')));
    }
    if (s?.notes_url && openExternal) {
      out.push(el('button', { type: 'button', className: 'btn update-notes', onclick: () => Promise.resolve().then(() => openExternal(s.notes_url)).catch(() => toast(t('err.generic'), true)) }, t('update.notes')));
    }
    return out;
  }
  function draw() {
    if (!bannerShown(st)) {
      box.hidden = true;
      box.replaceChildren();
    } else {
      box.hidden = false;
      box.dataset.state = st.state;
      box.replaceChildren(el('span', { className: 'update-text' }, updateStateText(st)), ...actions(st));
    }
    boxHeight();
    for (const p of panels) p();
  }
  function applyStatus(s) {
    if (!s || typeof s !== 'object') return;
    st = s;
    draw();
    emit();
    arm();
  }
  function arm() {
    clearTimeout(timer);
    if (stopped) return;
    timer = setTimeout(tick, FAST.has(st?.state) ? timing.busyEvery : timing.every);
  }
  function tick() {
    // Hidden pages only re-arm, unless a step is under way.
    if (doc.hidden && !FAST.has(st?.state)) return arm();
    refresh();
  }
  async function refresh(signal) {
    try {
      const s = await api.update.status({ signal: signal || ac.signal, timeout: timing.limit });
      applyStatus(s);
    } catch {
      arm();
    }
    return st;
  }
  function markRequired() {
    if (seen426) return;
    seen426 = true;
    draw();
    emit();
  }

  async function apply(confirm) {
    try {
      const r = await api.update.apply(confirm, { signal: ac.signal, timeout: timing.limit });
      if (r?.state) applyStatus({ ...(st || {}), state: r.state });
    } catch (e) {
      if (ac.signal.aborted) return;
      if (e?.code === 'UPDATE_SESSIONS_ACTIVE' && !confirm) {
        const n = e.data?.active_sessions ?? 0;
        if (await confirmDialog(`${t('update.sessions')} (${n})`, t('update.interrupt'))) return apply(true);
      } else if (e?.code === 'UPDATE_NO_AGENT') {
        toast(t('update.noAgent'), true);
      } else if (e?.code === 'UPDATE_UAC_DENIED') {
        toast(t('update.uacDenied'), true);
      }
      // Every other refusal shows through the polled state.
    }
  }
  // Download, wait for "ready", then apply.
  async function start() {
    if (flowing || stopped) return;
    flowing = true;
    draw();
    try {
      let r = null;
      try {
        r = await api.update.download({ signal: ac.signal, timeout: timing.limit });
      } catch (e) {
        if (ac.signal.aborted || e?.code !== 'UPDATE_BUSY') return;
      }
      if (r?.state !== 'ready') {
        let fails = 0;
        for (;;) {
          await sleep(timing.flowEvery);
          if (stopped) return;
          let s;
          try {
            s = await api.update.status({ signal: ac.signal, timeout: timing.limit });
          } catch {
            if (++fails >= timing.flowFails) return;
            continue;
          }
          fails = 0;
          applyStatus(s);
          if (s.state === 'ready') break;
          if (s.state !== 'checking' && s.state !== 'downloading') return;
        }
      }
      await apply(false);
    } finally {
      flowing = false;
      if (!stopped) {
        draw();
        refresh();
      }
    }
  }

  // The panel shown in place of the account and subscription screens.
  function mountRequired(container) {
    const panel = el('section', { className: 'update-required' });
    const fill = () => {
      panel.replaceChildren(el('h2', {}, t('update.requiredTitle')), el('p', {}, t('update.required')), ...actions(st));
      if (st?.enabled && STEPS.has(st.state)) panel.append(el('p', { className: 'muted update-text' }, updateStateText(st)));
    };
    fill();
    panels.add(fill);
    container.replaceChildren(panel);
    return { destroy() { panels.delete(fill); } };
  }

  const onRequired = () => markRequired();
  win.addEventListener('update-required', onRequired);
  if (api.update) refresh();

  return {
    refresh, applyStatus, required, mountRequired, markRequired, start,
    status: () => st,
    stop() {
      stopped = true;
      clearTimeout(timer);
      ac.abort();
      win.removeEventListener('update-required', onRequired);
      box.remove();
    },
  };
}

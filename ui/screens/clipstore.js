// Clip storage screen: usage, retention days and size limit, and the folder
// that holds clip files (check, apply, reset, repair, browse).
import { el, icon, confirmDialog } from '../dom.js';
import { t } from '../i18n/index.js';
import { detectErrText, dirErrText, fmtBytes } from '../eventutil.js';

export const POLL_MS = 5000;
export const SETTINGS_EVERY = 6;
export const CHECK_DELAY_MS = 400;
const GIB = 2 ** 30;
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const gbOf = (bytes) => Math.round((Number(bytes) / GIB) * 10) / 10;
const WARN_STATES = { unavailable: 'events.clip.store.dirUnavailable', gone: 'events.clip.store.dirGone', replaced: 'events.clip.store.dirReplaced', acl_changed: 'events.clip.store.dirAclChanged' };
const ROOT_STATES = { unavailable: 'events.clip.store.rootUnavailable', gone: 'events.clip.store.rootGone', replaced: 'events.clip.store.rootReplaced', acl_changed: 'events.clip.store.rootAcl' };

// The settings patch of the retention form, or {error} when a value is out
// of range; `gbEdited` tells whether the user touched the GB field.
export function retentionPatch(clips, daysText, gbText, gbEdited) {
  const days = Number(String(daysText).trim());
  const gb = Number(String(gbText).trim().replace(',', '.'));
  if (!Number.isInteger(days) || days < 1 || days > 30 || !Number.isFinite(gb) || gb < 1 || gb > 100 || String(gbText).trim() === '') {
    return { error: 'events.clip.store.invalid' };
  }
  const patch = {};
  if (days !== Number(clips.retain_days)) patch.clips_retain_days = days;
  const bytes = Math.round(gb * GIB);
  if (gbEdited && bytes !== Number(clips.max_bytes)) patch.clips_max_bytes = bytes;
  return { patch };
}

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    const ac = new AbortController();
    let status = null; // the detection status; its `clips` block is what this screen shows
    let loaded = false;
    let loadErr = '';
    let caps; // undefined: not asked yet; null: no window
    let editing = { days: false, gb: false };
    let gbEdited = false;
    let saving = false;
    let busy = false; // one folder operation at a time
    let dirEditing = false;
    let checkSeq = 0;
    let checkTimer = null;
    let check = null; // {value, pending, ok, reply, error}
    let note = ''; // need-window note
    let ticks = 0;

    const backBtn = el('button', { type: 'button', className: 'icon-btn back-btn', 'aria-label': t('common.back'), title: t('common.back'), onclick: () => ctx.back() }, icon('back'));
    const summary = el('div', { className: 'store-block store-summary' });
    const days = el('input', { className: 'input store-days', inputMode: 'numeric', name: 'days' });
    const gb = el('input', { className: 'input store-gb', inputMode: 'decimal', name: 'gb' });
    const saveBtn = el('button', { type: 'submit', className: 'btn primary store-save' }, t('events.clip.store.save'));
    const formErr = el('p', { className: 'form-error', role: 'alert', hidden: true });
    const form = el('form', { className: 'store-block store-retention', novalidate: true }, [
      el('div', { className: 'field-row' }, [
        el('label', { className: 'field' }, [el('span', { className: 'field-label' }, t('events.clip.store.days')), days]),
        el('label', { className: 'field' }, [el('span', { className: 'field-label' }, t('events.clip.store.gb')), gb]),
      ]),
      formErr,
      el('div', { className: 'form-actions' }, [saveBtn]),
    ]);
    const dirBox = el('div', { className: 'store-block store-dir', hidden: true });
    const dirInput = el('input', { className: 'input store-path', name: 'path', autocomplete: 'off', placeholder: t('events.clip.store.dirPlaceholder') });
    const checkLine = el('div', { className: 'store-check', 'aria-live': 'polite' });
    const applyBtn = el('button', { type: 'button', className: 'btn primary store-apply', onclick: () => apply() }, t('events.clip.store.dirApply'));
    const resetBtn = el('button', { type: 'button', className: 'btn store-reset', onclick: () => reset() }, t('events.clip.store.dirReset'));
    const repairBtn = el('button', { type: 'button', className: 'btn store-repair', onclick: () => repair() }, t('events.clip.store.dirRepair'));
    const browseBtn = el('button', { type: 'button', className: 'btn store-browse', hidden: true, onclick: () => browse() }, t('events.clip.store.dirBrowse'));
    const dirHead = el('div', { className: 'store-dir-head' });
    const roots = el('div', { className: 'store-block store-old', hidden: true });
    const msg = el('div', { className: 'store-msg' });
    container.append(
      el('div', { className: 'screen-head' }, [backBtn, el('h1', {}, t('events.clip.store.title'))]),
      msg, summary, form, dirBox, roots,
    );
    dirBox.append(
      el('h2', {}, t('events.clip.store.dir')), dirHead,
      el('label', { className: 'field' }, [el('span', { className: 'field-label' }, t('events.clip.store.dirPath')), dirInput, el('span', { className: 'field-hint' }, t('events.clip.store.dirHint'))]),
      checkLine,
      el('div', { className: 'form-actions' }, [browseBtn, applyBtn, repairBtn, resetBtn]),
    );

    const clips = () => (status && isRecord(status.clips) ? status.clips : null);
    const service = () => clips()?.prepare === 'window';
    const bridgeMissing = () => service() && !(caps && caps.prepare === true);

    // ---- Drawing ----
    function draw() {
      if (ac.signal.aborted) return;
      const c = clips();
      if (!loaded) {
        msg.replaceChildren(loadErr
          ? el('div', { className: 'form-error' }, [el('p', {}, loadErr), el('button', { type: 'button', className: 'btn', onclick: () => { loadErr = ''; draw(); read(); } }, t('common.retry'))])
          : el('p', { className: 'muted' }, t('common.loading')));
        summary.hidden = form.hidden = dirBox.hidden = roots.hidden = true;
        return;
      }
      if (!c) {
        msg.replaceChildren(el('p', { className: 'muted' }, t('events.clip.store.noClips')));
        summary.hidden = form.hidden = dirBox.hidden = roots.hidden = true;
        return;
      }
      msg.replaceChildren();
      summary.hidden = form.hidden = false;
      const free = Number(c.free_bytes);
      summary.replaceChildren(
        el('p', {}, t('events.clip.store.usage', { used: fmtBytes(c.used_bytes), max: fmtBytes(c.max_bytes), n: Number(c.count) || 0 })),
        free > 0 && free < 2 ** 50 ? el('p', { className: 'muted store-free' }, t('events.clip.store.free', { free: fmtBytes(free) })) : null,
      );
      if (!editing.days && !saving) days.value = String(c.retain_days ?? '');
      if (!editing.gb && !saving) gb.value = String(gbOf(c.max_bytes));
      saveBtn.disabled = saving;
      drawDir(c);
      drawRoots(c);
    }

    function drawDir(c) {
      const show = typeof c.dir_state === 'string' && (c.prepare === 'window' || c.prepare === 'host');
      dirBox.hidden = !show;
      if (!show) return;
      const head = [el('p', { className: 'store-current' }, c.dir_default ? t('events.clip.store.dirDefault') : t('events.clip.store.dirCurrent', { path: c.dir_path || c.dir || '' }))];
      if (service() && c.dir_default) head.push(el('p', { className: 'muted' }, t('events.clip.store.defaultAccessHint')));
      if (WARN_STATES[c.dir_state]) head.push(el('p', { className: 'tone-bad store-banner', role: 'alert' }, t(WARN_STATES[c.dir_state])));
      if (c.owner_reset) head.push(el('p', { className: 'tone-bad store-owner' }, t('events.clip.store.ownerReset')));
      if (bridgeMissing() || note) head.push(el('p', { className: 'muted store-need-window' }, t('events.clip.store.dirNeedWindow')));
      dirHead.replaceChildren(...head);
      if (!dirEditing && !busy) dirInput.value = c.dir || '';
      dirInput.disabled = busy;
      const v = dirInput.value.trim();
      const lines = [];
      if (check && check.value === v) {
        if (check.pending) lines.push(el('p', { className: 'muted' }, t('events.clip.store.dirChecking')));
        else if (check.ok) {
          const r = check.reply;
          lines.push(el('p', { className: 'store-will' }, t('events.clip.store.dirWillUse', { path: r.subdir || r.path || '' })));
          if (Number(r.free_bytes) > 0) lines.push(el('p', { className: 'muted' }, t('events.clip.store.dirFree', { free: fmtBytes(r.free_bytes) })));
          if (r.warn === 'LOW_FOR_QUOTA') lines.push(el('p', { className: 'tone-bad store-low' }, t('events.clip.store.dirLowForQuota')));
        } else lines.push(el('p', { className: 'form-error store-check-err' }, check.error));
      }
      checkLine.replaceChildren(...lines);
      const failed = check && check.value === v && !check.pending && !check.ok;
      const pendingCheck = (check && check.pending) || checkTimer !== null;
      applyBtn.disabled = busy || !v || v === (c.dir || '') || pendingCheck || failed || bridgeMissing();
      resetBtn.hidden = Boolean(c.dir_default);
      resetBtn.disabled = busy;
      repairBtn.hidden = !(c.dir_state === 'acl_changed' && !c.dir_default && !bridgeMissing());
      repairBtn.disabled = busy;
      browseBtn.hidden = !(caps && caps.pick === true);
      browseBtn.disabled = busy;
    }

    function drawRoots(c) {
      const list = (Array.isArray(c.roots) ? c.roots : []).filter((r) => isRecord(r) && !r.active && (!r.default || Number(r.count) > 0 || r.state !== 'ok'));
      roots.hidden = !list.length;
      roots.replaceChildren(el('h2', {}, t('events.clip.store.oldRoots')), el('ul', { className: 'store-roots' }, list.map((r) => el('li', { className: 'store-root' }, [
        t('events.clip.store.oldRoot', { path: r.path || '', n: Number(r.count) || 0 }) + ' · ' + fmtBytes(r.used_bytes),
        r.default ? el('span', { className: 'tag' }, t('events.clip.store.rootDefault')) : null,
        ROOT_STATES[r.state] ? el('span', { className: 'tag tone-bad' }, t(ROOT_STATES[r.state])) : null,
      ]))));
    }

    // ---- Reading ----
    async function read() {
      try {
        const r = await api.detection({ signal: ac.signal, timeout: 10000 });
        if (ac.signal.aborted) return;
        if (isRecord(r)) { status = r; loaded = true; loadErr = ''; }
      } catch (e) {
        if (ac.signal.aborted) return;
        if (!loaded) loadErr = e?.message || t('detect.loadFailed');
      }
      draw();
    }

    // ---- Retention ----
    for (const [input, key] of [[days, 'days'], [gb, 'gb']]) {
      input.addEventListener('input', () => { editing[key] = true; if (key === 'gb') gbEdited = true; });
    }
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const c = clips();
      if (!c || saving) return;
      const r = retentionPatch(c, days.value, gb.value, gbEdited);
      if (r.error) { formErr.textContent = t(r.error); formErr.hidden = false; return; }
      formErr.hidden = true;
      if (!Object.keys(r.patch).length) { editing = { days: false, gb: false }; gbEdited = false; draw(); return; }
      saving = true;
      draw();
      try {
        const ans = await api.setDetectionSettings(r.patch, { signal: ac.signal });
        if (isRecord(ans)) status = ans;
        editing = { days: false, gb: false };
        gbEdited = false;
        ctx.toast(t('events.clip.store.saved'));
      } catch (x) {
        if (ac.signal.aborted) return;
        ctx.toast(detectErrText(x), true);
      } finally {
        saving = false;
        draw();
      }
    });

    // ---- Folder check ----
    function scheduleCheck() {
      const my = ++checkSeq;
      clearTimeout(checkTimer);
      checkTimer = null;
      const v = dirInput.value.trim();
      const c = clips();
      if (!v || v === (c?.dir || '')) { check = null; draw(); return; }
      checkTimer = setTimeout(() => { checkTimer = null; runCheck(v, my); }, CHECK_DELAY_MS);
      draw();
    }
    async function runCheck(v, my = ++checkSeq) {
      check = { value: v, pending: true };
      draw();
      let res;
      try {
        const reply = await api.checkClipsDir(v, { signal: ac.signal, timeout: 15000 });
        res = { value: v, pending: false, ok: true, reply: isRecord(reply) ? reply : {} };
      } catch (e) {
        if (ac.signal.aborted) return null;
        res = { value: v, pending: false, ok: false, error: detectErrText(e) };
      }
      // An answer to an older value is dropped.
      if (my !== checkSeq) return null;
      check = res;
      draw();
      return res;
    }
    dirInput.addEventListener('input', () => { dirEditing = true; scheduleCheck(); });

    // ---- Folder operations ----
    // The window prepares the subfolder with the user's rights; returns the
    // window's record, or null when the step failed (its text is shown).
    async function prepare(path) {
      const c = clips();
      if (c.prepare !== 'window') return { created: false };
      if (!(caps && caps.prepare === true)) { note = 'need'; draw(); return null; }
      let r;
      try {
        r = await api.prepareClipsDir(path);
      } catch {
        // A time-out: the outcome is unknown, so nothing more is done.
        ctx.toast(t('detect.err.generic'), true);
        return null;
      }
      if (r === null) {
        caps = { ...caps, prepare: false, remove: false };
        note = 'need';
        draw();
        return null;
      }
      if (r.error) {
        ctx.toast(dirErrText(r.error, r.reason) || t('detect.err.generic'), true);
        return null;
      }
      return r;
    }
    async function operate(fn) {
      if (busy) return;
      busy = true;
      draw();
      try {
        await fn();
      } finally {
        busy = false;
        if (!ac.signal.aborted) draw();
      }
    }
    function apply() {
      return operate(async () => {
        const v = dirInput.value.trim();
        if (!v) return;
        let ck = check && check.value === v && !check.pending ? check : null;
        if (!ck) ck = await runCheck(v);
        if (!ck || !ck.ok || ac.signal.aborted) return;
        const target = ck.reply.subdir || ck.reply.path || v;
        if (!(await confirmDialog(t('events.clip.store.dirConfirm', { path: target }), t('events.clip.store.dirConfirmOk'), 'primary'))) return;
        const path = ck.reply.path || v;
        const prep = await prepare(path);
        if (!prep) return;
        try {
          const ans = await api.setClipsDir(path, { signal: ac.signal });
          if (isRecord(ans)) status = ans;
          dirEditing = false;
          check = null;
          ctx.toast(t('events.clip.store.dirSaved'));
        } catch (e) {
          if (ac.signal.aborted) return;
          ctx.toast(detectErrText(e), true);
          // Only a refusal proves nothing was applied; a time-out or a 5xx
          // may have, so the new subfolder stays then.
          if (prep.created === true && !prep.repaired && e?.status >= 400 && e?.status < 500 && caps?.remove === true) {
            try { await api.removeEmptyClipsDir(path); } catch { /* ignored */ }
          }
        }
      });
    }
    function reset() {
      return operate(async () => {
        if (!(await confirmDialog(t('events.clip.store.dirConfirmReset'), t('events.clip.store.dirConfirmOk'), 'primary'))) return;
        try {
          const ans = await api.setClipsDir('', { signal: ac.signal });
          if (isRecord(ans)) status = ans;
          dirEditing = false;
          check = null;
          ctx.toast(t('events.clip.store.dirSaved'));
        } catch (e) {
          if (!ac.signal.aborted) ctx.toast(detectErrText(e), true);
        }
      });
    }
    function repair() {
      return operate(async () => {
        const c = clips();
        const dir = c.dir || '';
        if (!dir) return;
        const prep = await prepare(dir);
        if (!prep) return;
        try {
          const ans = await api.setClipsDir(dir, { signal: ac.signal });
          if (isRecord(ans)) status = ans;
          ctx.toast(t('events.clip.store.dirRepaired'));
        } catch (e) {
          if (!ac.signal.aborted) ctx.toast(detectErrText(e), true);
        }
      });
    }
    async function browse() {
      if (busy) return;
      try {
        const r = await api.pickFolder(dirInput.value.trim(), { signal: ac.signal });
        if (ac.signal.aborted || !r || r.cancel) return;
        if (typeof r.path === 'string' && r.path) {
          dirInput.value = r.path;
          dirEditing = true;
          scheduleCheck();
        }
      } catch (e) {
        if (ac.signal.aborted) return;
        const m = String(e?.message || '');
        if (m === 'busy' || e?.name === 'AbortError') return;
        if (m === 'unbound') { caps = { ...caps, pick: false }; draw(); return; }
        ctx.toast(t('events.clip.store.dirBrowseFail'), true);
      }
    }

    // ---- Polling ----
    let timer = null;
    const tick = () => {
      timer = setTimeout(tick, POLL_MS);
      if (document.visibilityState === 'hidden') return;
      ticks++;
      if (ticks % SETTINGS_EVERY === 0 && !busy && !saving) read();
    };
    const onVis = () => { if (document.visibilityState !== 'hidden' && !busy && !saving) read(); };
    document.addEventListener('visibilitychange', onVis);

    draw();
    const capsP = api.clipBridges ? api.clipBridges().then((c) => { caps = isRecord(c) ? c : null; }, () => { caps = null; }) : Promise.resolve();
    await Promise.all([read(), capsP]);
    draw();
    timer = setTimeout(tick, POLL_MS);
    return {
      destroy() {
        ac.abort();
        clearTimeout(timer);
        clearTimeout(checkTimer);
        document.removeEventListener('visibilitychange', onVis);
      },
    };
  },
};

// Camera screen: one full player, delete, edit dialog; remote cameras watch
// through the cloud adapter.
import { el, icon, confirmDialog, openDialog, dialogOpen } from '../dom.js';
import { t } from '../i18n/index.js';
import { createPlayer } from '../player.js';
import { openDetectionDialog } from './detect_dialog.js';

export const LABEL_MAX = 64;
export const STREAM_MAX = 512;

function parsePort(text) {
  const s = String(text ?? '').trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= 1 && n <= 65535 ? n : null;
}

// The edit patch: only what changed. form: {label, ip, port, main, sub,
// subOpen, user, pass}. Returns {body} or {error: key, field}.
// The hint under the player (a dictionary key, or '' for none): why there is
// no picture. A camera that sends H.265 says so while there is no picture, as
// the host learnt it from go2rtc at the add (video_codec) or the player from
// go2rtc's refusal; otherwise the no-signal hint.
export function cameraHint(state, fault, videoCodec) {
  if (state === 'live') return '';
  if (fault === 'h265' || videoCodec === 'H265') return 'camera.h265';
  return state === 'nosignal' || state === 'error' ? 'camera.noSignalHint' : '';
}

export function buildPatch(cam, form) {
  const body = {};
  const label = String(form.label ?? '');
  if (label.length > LABEL_MAX) return { error: 'err.invalid_input', field: 'label' };
  if (label.trim() !== (cam.label || '')) body.label = label.trim();
  const ip = String(form.ip ?? '').trim();
  if (ip !== cam.ip) {
    if (!ip) return { error: 'manual.needIp', field: 'ip' };
    body.ip = ip;
  }
  const port = parsePort(form.port);
  if (port === null) return { error: 'manual.badPort', field: 'port' };
  if (port !== cam.port) body.port = port;
  const main = String(form.main ?? '').trim();
  if (main.length > STREAM_MAX) return { error: 'err.invalid_input', field: 'main' };
  if (main && main !== (cam.path || '')) body.main = main;
  const sub = String(form.sub ?? '').trim();
  if (sub.length > STREAM_MAX) return { error: 'err.invalid_input', field: 'sub' };
  if (form.subOpen && sub && sub !== (cam.sub_path || '')) body.sub = sub;
  const user = String(form.user ?? '');
  const pass = String(form.pass ?? '');
  if (user && !pass) return { error: 'camera.edit.needPass', field: 'pass' };
  if (user) body.user = user;
  if (pass) body.pass = pass;
  if (!Object.keys(body).length) return { error: 'camera.edit.nothing' };
  return { body };
}

function field(labelText, input, hint) {
  return el('label', { className: 'field' }, [el('span', { className: 'field-label' }, labelText), input, hint ? el('span', { className: 'field-hint' }, hint) : null]);
}

function openEdit(cam, ctx, onSaved, onClosed) {
  const { api } = ctx;
  const ac = new AbortController();
  const inp = (props) => el('input', { className: 'input', ...props });
  const f = {
    label: inp({ value: cam.label || '', maxLength: LABEL_MAX, name: 'label' }),
    ip: inp({ value: cam.ip, name: 'ip', inputMode: 'decimal', autocomplete: 'off' }),
    port: inp({ value: String(cam.port), name: 'port', inputMode: 'numeric' }),
    main: inp({ value: cam.path || '', maxLength: STREAM_MAX, name: 'main', autocomplete: 'off' }),
    sub: inp({ value: cam.sub_path || '', maxLength: STREAM_MAX, name: 'sub', autocomplete: 'off' }),
    user: inp({ value: '', name: 'user', autocomplete: 'off', placeholder: 'admin' }),
    pass: inp({ value: '', name: 'pass', type: 'password', autocomplete: 'new-password' }),
  };
  let subOpen = Boolean(cam.has_sub);
  const err = el('p', { className: 'form-error', role: 'alert', hidden: true });
  const showErr = (text) => { err.textContent = text; err.hidden = !text; };
  const subField = field(t('camera.edit.sub'), f.sub, t('camera.edit.subWhy'));
  subField.hidden = !subOpen;
  const addSub = el('button', { type: 'button', className: 'btn', hidden: subOpen, onclick: () => { subOpen = true; subField.hidden = false; addSub.hidden = true; f.sub.focus(); } }, t('camera.edit.addSub'));
  const removeSub = el('button', {
    type: 'button', className: 'btn danger', hidden: !cam.has_sub, onclick: async () => {
      if (!(await confirmDialog(t('camera.edit.removeSubConfirm'), t('camera.edit.removeSub')))) return;
      save.disabled = true;
      try {
        await api.patchCamera(cam.name, { remove_sub: true }, { signal: ac.signal });
        ctx.toast(t('camera.edit.subRemoved'));
        dlg.close();
        onSaved();
      } catch (e) {
        if (!ac.signal.aborted) showErr(e?.message || t('err.generic'));
      } finally {
        save.disabled = false;
      }
    },
  }, t('camera.edit.removeSub'));
  const save = el('button', { type: 'submit', className: 'btn primary' }, t('camera.edit.save'));
  const form = el('form', {
    className: 'edit-form', novalidate: true, onsubmit: async (e) => {
      e.preventDefault();
      const r = buildPatch(cam, {
        label: f.label.value, ip: f.ip.value, port: f.port.value, main: f.main.value, sub: f.sub.value,
        subOpen, user: f.user.value, pass: f.pass.value,
      });
      if (r.error) {
        showErr(t(r.error));
        if (r.field && f[r.field]) f[r.field].focus();
        return;
      }
      showErr('');
      save.disabled = true;
      save.textContent = t('camera.edit.busy');
      try {
        await api.patchCamera(cam.name, r.body, { signal: ac.signal });
        ctx.toast(t('camera.edit.saved'));
        dlg.close();
        onSaved();
      } catch (x) {
        if (ac.signal.aborted) return;
        showErr(x?.message || t('err.generic'));
        if (x?.data?.field && f[x.data.field]) f[x.data.field].focus();
      } finally {
        save.disabled = false;
        save.textContent = t('camera.edit.save');
      }
    },
  }, [
    field(t('camera.edit.label'), f.label),
    el('div', { className: 'field-row' }, [field(t('manual.ip'), f.ip), field(t('manual.port'), f.port)]),
    field(t('camera.edit.main'), f.main, cam.path && cam.path.includes('***') ? t('camera.edit.reconnect') : null),
    subField,
    el('div', { className: 'field-row' }, [field(t('camera.edit.user'), f.user), field(t('camera.edit.pass'), f.pass, t('camera.edit.passHint'))]),
    err,
    el('div', { className: 'form-actions' }, [addSub, removeSub, el('span', { className: 'spacer' }), el('button', { type: 'button', className: 'btn', onclick: () => dlg.close() }, t('common.cancel')), save]),
  ]);
  const dlg = openDialog(t('camera.edit.title'), form, { onClose: () => { ac.abort(); onClosed?.(); }, className: 'dialog-wide' });
  return dlg;
}

const OVERLAY_KEY = 'korvane.detect';
function overlayStored() {
  try { return globalThis.localStorage?.getItem(OVERLAY_KEY) === '1'; } catch { return false; }
}
function storeOverlay(on) {
  try { globalThis.localStorage?.setItem(OVERLAY_KEY, on ? '1' : '0'); } catch { /* not remembered */ }
}

export const screen = {
  async mount(container, ctx) {
    const { api, params } = ctx;
    const ac = new AbortController();
    let player = null;
    let editDlg = null;
    const backBtn = el('button', { type: 'button', className: 'icon-btn back-btn', 'aria-label': t('common.back'), title: t('common.back'), onclick: () => ctx.back() }, icon('back'));
    const title = el('h1', {}, params.remote ? '' : params.name);
    const head = el('div', { className: 'screen-head' }, [backBtn, title]);
    const bodyBox = el('div', { className: 'camera-body' });
    container.append(head, bodyBox);
    const onKey = (e) => {
      if (document.fullscreenElement || dialogOpen()) return;
      if (e.key === 'Escape' || (e.altKey && e.key === 'ArrowLeft')) { e.preventDefault(); ctx.back(); }
    };
    document.addEventListener('keydown', onKey);
    const toList = () => el('a', { href: '#/cameras' }, t('camera.toList'));

    if (params.remote) {
      const list = ctx.cloud?.listCameras ? await ctx.cloud.listCameras({ signal: ac.signal }).catch(() => null) : null;
      const cam = Array.isArray(list) ? list.find((c) => c.name === params.id) : null;
      if (!cam) {
        bodyBox.append(el('p', {}, t('camera.notFound')), toList());
      } else {
        title.textContent = cam.label || cam.name;
        bodyBox.append(el('p', { className: 'muted' }, t('watch.from', { home: cam.siteName || '', host: cam.hostName || '' })));
        player = createPlayer(cam, ctx.cloud, { mode: 'full', toast: ctx.toast, signal: ac.signal, remote: true, source: ctx.cloud.streamSource(cam, 'sub') });
        bodyBox.append(player.element);
      }
      return { destroy() { ac.abort(); document.removeEventListener('keydown', onKey); player?.destroy(); } };
    }

    let cam = null;
    try {
      const list = await api.listCameras({ signal: ac.signal, timeout: 10000 });
      cam = list.find((c) => c.name === params.name) || null;
    } catch (e) {
      if (ac.signal.aborted) return { destroy() {} };
      bodyBox.append(el('p', { className: 'form-error' }, e?.message || t('err.generic')), toList());
      return { destroy() { ac.abort(); document.removeEventListener('keydown', onKey); } };
    }
    if (!cam) {
      bodyBox.append(el('p', {}, t('camera.notFound')), toList());
      return { destroy() { ac.abort(); document.removeEventListener('keydown', onKey); } };
    }
    title.textContent = cam.label || cam.name;

    const hintText = el('p', {}, t('camera.noSignalHint'));
    const hint = el('div', { className: 'camera-hint', hidden: true }, [
      hintText,
      el('div', { className: 'form-actions' }, [
        api.can.edit ? el('button', { type: 'button', className: 'btn', onclick: () => edit() }, t('camera.checkStream')) : null,
        el('a', { className: 'btn', href: '#/status' }, t('camera.toStatus')),
      ]),
    ]);
    const doneNote = el('div', { className: 'camera-done', hidden: true }, [
      el('p', {}, t('onb.done')),
      el('div', { className: 'form-actions' }, [el('a', { className: 'btn', href: '#/add' }, t('onb.addMore')), el('a', { className: 'btn', href: '#/cameras' }, t('onb.allCameras'))]),
    ]);
    const isFirst = ctx.page && ctx.page.firstCamera === cam.name;

    const delBtn = el('button', {
      type: 'button', className: 'icon-btn danger', title: t('camera.delete'), 'aria-label': t('camera.delete'), onclick: async () => {
        if (!(await confirmDialog(t('camera.deleteConfirm', { name: cam.label || cam.name }), t('common.delete')))) return;
        delBtn.disabled = true;
        try {
          await api.deleteCamera(cam.name, { signal: ac.signal });
          ctx.toast(t('camera.deleted'));
          ctx.replace('/cameras');
        } catch (e) {
          if (ac.signal.aborted) return;
          ctx.toast(e?.message || t('err.generic'), true);
          delBtn.disabled = false;
        }
      },
    }, icon('trash'));
    const overlayBtn = el('button', { type: 'button', className: 'icon-btn', title: t('camera.detect'), 'aria-label': t('camera.detect'), 'aria-pressed': String(overlayStored()), onclick: toggleOverlay }, icon('detect'));
    const extra = [overlayBtn];
    if (api.can.edit) extra.push(el('button', { type: 'button', className: 'icon-btn', title: t('camera.edit'), 'aria-label': t('camera.edit'), onclick: () => edit() }, el('span', { 'aria-hidden': 'true' }, '✎')));
    if (api.can.remove) extra.push(delBtn);

    let overlay = null;
    let detectDlg = null;
    if (api.can.detection) {
      extra.splice(1, 0, el('button', {
        type: 'button', className: 'icon-btn detect-open', title: t('detect.open'), 'aria-label': t('detect.open'),
        onclick: () => {
          if (!detectDlg) detectDlg = openDetectionDialog(cam, ctx, () => { detectDlg = null; });
        },
      }, el('span', { 'aria-hidden': 'true' }, '⚙')));
    }
    const overlayFailed = (e) => {
      overlay = null;
      overlayBtn.setAttribute('aria-pressed', 'false');
      storeOverlay(false);
      if (!ac.signal.aborted) ctx.toast(t('camera.detectFail', { error: e?.message || t('err.generic') }), true);
    };
    // The boxes load only when the switch is on; a failure of the overlay
    // turns the switch off with its text.
    async function startOverlay() {
      if (!('requestVideoFrameCallback' in HTMLVideoElement.prototype)) {
        overlayFailed(new Error(t('camera.detectNoRvfc')));
        return;
      }
      let mod;
      try {
        mod = await import('../detect/overlay.js');
      } catch {
        // The browser's own text names the module address; ours says what failed.
        overlayFailed(new Error(t('err.generic')));
        return;
      }
      if (ac.signal.aborted || !player) return;
      overlayBtn.setAttribute('aria-pressed', 'true');
      storeOverlay(true);
      try {
        overlay = mod.attachDetection(player, (e) => overlayFailed(e));
      } catch (e) {
        overlayFailed(e);
      }
    }
    function toggleOverlay() {
      const on = overlayBtn.getAttribute('aria-pressed') !== 'true';
      if (!on) {
        overlayBtn.setAttribute('aria-pressed', 'false');
        storeOverlay(false);
        const o = overlay;
        overlay = null;
        o?.destroy?.();
        return;
      }
      startOverlay();
    }

    function startPlayer() {
      // The boxes follow the new player.
      const again = overlay !== null;
      overlay?.destroy?.();
      overlay = null;
      player?.destroy();
      player = createPlayer(cam, api, {
        mode: 'full', toast: ctx.toast, signal: ac.signal, extra,
        onState: (s, fault) => {
          const key = cameraHint(s, fault, cam.video_codec);
          hint.hidden = !key;
          if (key) hintText.textContent = t(key);
          if (s === 'live' && isFirst) doneNote.hidden = false;
        },
      });
      bodyBox.replaceChildren(player.element, hint, doneNote);
      if (again) startOverlay();
    }
    function edit() {
      if (!api.can.edit || editDlg) return;
      editDlg = openEdit(cam, ctx, async () => {
        try {
          const list = await api.listCameras({ signal: ac.signal });
          cam = list.find((c) => c.name === cam.name) || cam;
          title.textContent = cam.label || cam.name;
        } catch { /* keep the old view */ }
        if (!ac.signal.aborted) startPlayer();
      }, () => { editDlg = null; });
    }
    startPlayer();
    if (overlayStored()) startOverlay();
    return {
      destroy() {
        ac.abort();
        document.removeEventListener('keydown', onKey);
        editDlg?.close();
        detectDlg?.close();
        overlay?.destroy?.();
        player?.destroy();
      },
    };
  },
};

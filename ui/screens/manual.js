// Manual entry screen: address, credentials and optional stream paths.
import { el } from '../dom.js';
import { t } from '../i18n/index.js';
import { splitStreamInput, rtspComplete } from '../rtsp.js';
import { cameraPath } from '../router.js';

export const NAME_MAX = 64;
export const STREAM_MAX = 512;

// The add request body from the form texts, or {error: key, field}.
export function buildAddBody(v) {
  const ip = String(v.ip ?? '').trim();
  if (!ip) return { error: 'manual.needIp', field: 'ip' };
  const ps = String(v.port ?? '').trim();
  let port = 554;
  if (ps) {
    if (!/^\d+$/.test(ps) || Number(ps) < 1 || Number(ps) > 65535) return { error: 'manual.badPort', field: 'port' };
    port = Number(ps);
  }
  const name = String(v.name ?? '').trim();
  if (name.length > NAME_MAX) return { error: 'err.invalid_input', field: 'name' };
  const body = { ip, port, user: String(v.user ?? ''), pass: String(v.pass ?? ''), name };
  const main = String(v.main ?? '').trim();
  const sub = String(v.sub ?? '').trim();
  if (main.length > STREAM_MAX) return { error: 'err.invalid_input', field: 'main' };
  if (sub.length > STREAM_MAX) return { error: 'err.invalid_input', field: 'sub' };
  if (main) body.main = main;
  if (sub) body.sub = sub;
  return { body };
}

// The note for an added camera whose address another camera already had
// (the host adds it all the same), or '' when there is none.
export function sameAddressNote(cam) {
  const names = Array.isArray(cam?.same_address) ? cam.same_address.filter((n) => typeof n === 'string' && n) : [];
  return names.length ? t('manual.sameAddress', { names: names.join(', ') }) : '';
}

// One submission at a time for the life of the page.
let pending = null;

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    let alive = true;
    const inp = (props) => el('input', { className: 'input', autocomplete: 'off', ...props });
    const f = {
      ip: inp({ name: 'ip', placeholder: '192.168.1.64', inputMode: 'decimal' }),
      port: inp({ name: 'port', value: '554', inputMode: 'numeric' }),
      user: inp({ name: 'user', placeholder: 'admin' }),
      pass: inp({ name: 'pass', type: 'password', autocomplete: 'new-password' }),
      name: inp({ name: 'name', maxLength: NAME_MAX, placeholder: t('manual.namePh') }),
      main: inp({ name: 'main', maxLength: STREAM_MAX, placeholder: '/Streaming/Channels/101' }),
      sub: inp({ name: 'sub', maxLength: STREAM_MAX, placeholder: '/Streaming/Channels/102' }),
    };
    const q = ctx.query;
    if (q?.get('ip')) f.ip.value = q.get('ip');
    if (q?.get('port')) f.port.value = q.get('port');
    ctx.track?.('add_screen', 'shown', 'manual', { once: true });

    // A full address is taken apart when it is pasted, on change (Enter or
    // leaving the field), and while typing only once it is complete, so a
    // half-typed "rtsp://u" never lands in the IP field.
    for (const key of ['main', 'sub']) {
      const split = () => {
        const r = splitStreamInput(f[key].value, { ip: f.ip.value, port: f.port.value, user: f.user.value, pass: f.pass.value }, key);
        if (r.value === f[key].value) return;
        f[key].value = r.value;
        f.ip.value = r.ip;
        f.port.value = r.port;
        f.user.value = r.user;
        f.pass.value = r.pass;
      };
      f[key].addEventListener('input', (e) => {
        if (e.inputType === 'insertFromPaste' || e.inputType === 'insertFromDrop' || rtspComplete(f[key].value)) split();
      });
      f[key].addEventListener('change', split);
    }
    const field = (key, labelKey, hint) => el('label', { className: 'field' }, [el('span', { className: 'field-label' }, t(labelKey)), f[key], hint ? el('span', { className: 'field-hint' }, hint) : null]);
    const err = el('p', { className: 'form-error', role: 'alert', hidden: true });
    const submit = el('button', { type: 'submit', className: 'btn primary' }, t('manual.submit'));
    const adv = el('details', { className: 'advanced' }, [
      el('summary', {}, t('manual.advanced')),
      field('main', 'manual.main'),
      field('sub', 'manual.sub', t('manual.subH265')),
    ]);
    const form = el('form', { className: 'manual-form', novalidate: true, onsubmit: onSubmit }, [
      el('div', { className: 'field-row' }, [field('ip', 'manual.ip'), field('port', 'manual.port')]),
      el('div', { className: 'field-row' }, [field('user', 'manual.login'), field('pass', 'manual.password', t('manual.passHint'))]),
      field('name', 'manual.name'),
      adv,
      err,
      el('div', { className: 'form-actions' }, [submit]),
    ]);
    container.append(
      el('div', { className: 'screen-head' }, [el('h1', {}, t('manual.title'))]),
      form,
      el('section', { className: 'hints' }, [el('h2', {}, t('manual.hintsTitle')), el('p', {}, t('manual.streamsHint')), el('p', {}, t('manual.vendors'))]),
    );

    const setBusy = (b) => { submit.disabled = b; submit.textContent = b ? t('manual.busy') : t('manual.submit'); };
    const showErr = (text) => { err.textContent = text || ''; err.hidden = !text; };

    async function onSubmit(e) {
      e.preventDefault();
      if (pending) return;
      const r = buildAddBody({ ip: f.ip.value, port: f.port.value, user: f.user.value, pass: f.pass.value, name: f.name.value, main: f.main.value, sub: f.sub.value });
      if (r.error) {
        showErr(t(r.error));
        if (r.field === 'main' || r.field === 'sub') adv.open = true;
        f[r.field]?.focus();
        return;
      }
      showErr('');
      const wasFirst = ctx.getCameraCount?.() === 0;
      setBusy(true);
      pending = api.addCamera(r.body, {});
      let cam;
      try {
        cam = await pending;
      } catch (x) {
        pending = null;
        if (!alive) { ctx.toast(x?.message || t('err.generic'), true); return; }
        setBusy(false);
        showErr(x?.message || t('err.generic'));
        const code = x?.code || '';
        const fld = x?.data?.field || '';
        if (fld === 'main' || fld === 'sub' || code === 'bad_stream_path' || code === 'no_rtsp_answer') adv.open = true;
        if (code === 'auth_failed') { f.pass.focus(); f.pass.select(); } else if (f[fld]) f[fld].focus();
        return;
      }
      pending = null;
      if (wasFirst && ctx.page) ctx.page.firstCamera = cam?.name || '';
      ctx.refreshCameraCount?.();
      const note = sameAddressNote(cam);
      if (note) ctx.toast(note);
      if (alive && cam?.name) ctx.replace(cameraPath(cam.name));
      else ctx.toast(t('manual.added'));
    }
    if (pending) {
      setBusy(true);
      pending.then(() => { if (alive) setBusy(false); }, () => { if (alive) setBusy(false); });
    }
    return { destroy() { alive = false; } };
  },
};

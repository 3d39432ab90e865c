// Status screen: host health rows and the usage-statistics switch.
import { el } from '../dom.js';
import { t, codeText, go2rtcText } from '../i18n/index.js';

const BUSY = new Set(['checking', 'downloading', 'ready_to_launch', 'launching']);

// Text of an update state record.
export function updateStateText(u) {
  if (!u) return t('status.unknown');
  if (u.state === 'error') {
    const k = { UPDATE_VERIFY_FAILED: 'update.err.verify', UPDATE_DOWNLOAD_FAILED: 'update.err.download', UPDATE_LAUNCH_FAILED: 'update.err.launch' }[u.error_code];
    return k ? t(k) : u.error_code ? codeText(u.error_code) : t('update.err.generic');
  }
  if (u.reason === 'uac_denied') return t('update.uacDenied');
  switch (u.state) {
    case 'checking': return t('update.checking');
    case 'downloading': return t('update.downloading');
    case 'ready': return t('update.ready', { version: u.latest || '' });
    case 'ready_to_launch': return t('update.readyToLaunch');
    case 'launching': return t('update.launching');
    default:
      if (u.available) return t('update.available', { version: u.latest || '' });
      // No latest version known: no check has succeeded, so nothing says this one is the latest.
      return u.latest ? t('update.upToDate') : t('update.notChecked');
  }
}

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    const ac = new AbortController();
    let health = ctx.getHealth?.() || null;
    let update = null;
    let checking = false;
    let updSeq = 0;
    const rows = el('dl', { className: 'status-rows' });
    const checkBtn = el('button', { type: 'button', className: 'btn', hidden: true, onclick: check }, t('update.checkButton'));
    const statsBox = el('div', { className: 'status-stats' });
    container.append(
      el('h1', {}, t('status.title')),
      el('p', { className: 'muted' }, t('status.hint')),
      rows, checkBtn, statsBox,
    );

    function row(label, value, tone, cls) {
      return [el('dt', {}, label), el('dd', { className: [tone ? 'tone-' + tone : '', cls || ''].join(' ').trim() || undefined }, value)];
    }
    function draw() {
      const r = [];
      const h = health;
      // Every row keeps its own label; what the host did not say reads unknown.
      const known = h && !h.hostDown;
      const unknown = t('status.unknown');
      if (!known) r.push(...row(t('status.go2rtc'), unknown));
      else r.push(...row(t('status.go2rtc'), h.go2rtc ? t('status.running') : t('status.stopped'), h.go2rtc ? 'good' : 'bad'));
      if (h && h.hostDown) r.push(...row(t('status.error'), h.sessionLost ? t('session.lost.title') : t('banner.host'), 'bad'));
      if (known) {
        // go2rtc's state in the page's language; the host's own text (Russian) as the detail.
        const why = h.go2rtc ? '' : go2rtcText(h.go2rtcState, h.go2rtcRestartIn);
        if (why) r.push(...row(t('status.error'), why, 'bad'));
        if (h.go2rtcError) r.push(...row(t('status.detail'), /[а-яё]/i.test(h.go2rtcError) ? el('span', { lang: 'ru' }, h.go2rtcError) : h.go2rtcError));
        if (h.service) {
          r.push(...row(t('status.service'), t('status.serviceOn')));
          r.push(...row(t('status.owner'), h.ownerUnknown ? t('owner.unknownName', { sid: h.ownerName }) : (h.ownerName || unknown)));
          if (h.webrtcBusy) r.push(...row(t('status.webrtc'), t('status.webrtcBusy', { port: h.webrtcPort }), 'bad'));
        }
        if (h.dataTemp) r.push(...row(t('status.data'), t('health.dataTemp'), 'bad'));
        if (h.dataPrevUnreadable) r.push(...row(t('status.data'), t('health.dataPrev'), 'bad'));
        if (h.camerasNotice) r.push(...row(t('status.notice'), h.camerasNotice));
      }
      r.push(...row(t('status.version'), (known && h.version) || unknown));
      if (update && update.enabled !== false) {
        const shown = checking && !BUSY.has(update.state) ? { ...update, state: 'checking' } : update;
        r.push(...row(t('status.updateCurrent'), update.current || unknown));
        r.push(...row(t('status.updateLatest'), update.latest || unknown));
        r.push(...row(t('status.update'), updateStateText(shown)));
        checkBtn.hidden = false;
        checkBtn.disabled = checking || BUSY.has(update.state);
      } else {
        checkBtn.hidden = true;
      }
      if (known) r.push(...row(t('status.dataNewer'), h.dataNewer ? t('err.data_newer') : '—', h.dataNewer ? 'bad' : undefined));
      else r.push(...row(t('status.dataNewer'), unknown));
      r.push(...row(t('status.host'), location.host, undefined, 'nobreak'));
      const n = ctx.getCameraCount?.();
      r.push(...row(t('status.cameras'), n === null || n === undefined ? unknown : String(n)));
      r.push(...row(t('status.mode'), api.kind === 'demo' ? t('status.demo') : t('status.real')));
      rows.replaceChildren(...r);
    }

    async function readUpdate() {
      const my = ++updSeq;
      try {
        const u = await api.update.status({ signal: ac.signal, timeout: 2000 });
        if (my === updSeq && u && typeof u === 'object') { update = u; draw(); }
      } catch { /* no update rows */ }
    }
    async function check() {
      if (checking) return;
      checking = true;
      draw();
      const my = ++updSeq;
      try {
        const u = await api.update.check({ signal: ac.signal });
        if (my === updSeq && u && typeof u === 'object' && u.state) {
          update = u;
          ctx.applyUpdate?.(u);
        }
      } catch (e) {
        if (ac.signal.aborted) return;
        if (e?.status === 409) {
          checking = false;
          await readUpdate();
          return;
        }
        ctx.toast(e?.message || t('err.generic'), true);
      } finally {
        checking = false;
        if (!ac.signal.aborted) draw();
      }
    }

    // Statistics switch.
    if (api.consent) {
      let state = ctx.getConsent?.() || null;
      let pending = false;
      const input = el('input', { type: 'checkbox', role: 'switch', disabled: true });
      const setView = () => { input.checked = state === 'granted'; input.disabled = !state || pending; };
      input.addEventListener('change', async () => {
        if (pending) return;
        const was = state;
        const answer = input.checked ? 'granted' : 'denied';
        pending = true;
        setView();
        input.checked = answer === 'granted';
        try {
          await api.consent.set(answer, 'status', { signal: ac.signal });
          state = answer;
          ctx.setConsent?.(answer);
        } catch (e) {
          state = was;
          if (!ac.signal.aborted) ctx.toast(e?.message || t('err.consent_save_failed'), true);
        } finally {
          pending = false;
          if (!ac.signal.aborted) setView();
        }
      });
      statsBox.append(el('label', { className: 'switch-row' }, [input, el('span', {}, t('status.stats'))]));
      setView();
      api.consent.get({ signal: ac.signal, timeout: 2000 }).then((s) => { if (s) { state = s; ctx.setConsent?.(s); setView(); } }, () => {});
    }

    const onHealth = (e) => { health = e.detail; draw(); };
    const onUpdate = (e) => { if (e.detail) { update = e.detail; draw(); } };
    window.addEventListener('health', onHealth);
    window.addEventListener('update-state', onUpdate);
    draw();
    if (api.can.update && api.update) readUpdate();
    return {
      destroy() {
        ac.abort();
        window.removeEventListener('health', onHealth);
        window.removeEventListener('update-state', onUpdate);
      },
    };
  },
};

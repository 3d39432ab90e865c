// Add screen: the network scan, started only by its button.
import { el, icon } from '../dom.js';
import { t } from '../i18n/index.js';

// Kept for the life of the page so a scan survives leaving the screen.
const scan = { running: false, list: null, reason: '', subnets: 0, error: '', pending: null };

export function _resetScanState() {
  Object.assign(scan, { running: false, list: null, reason: '', subnets: 0, error: '', pending: null });
}

function runScan(api) {
  if (scan.pending) return scan.pending;
  scan.running = true;
  scan.error = '';
  scan.pending = api.scan({}).then((r) => {
    scan.list = r.cameras;
    scan.reason = r.reason;
    scan.subnets = r.subnets;
  }, (e) => {
    scan.error = e?.message || t('err.generic');
  }).finally(() => {
    scan.running = false;
    scan.pending = null;
  });
  return scan.pending;
}

export function manualHref(d) {
  const port = Array.isArray(d.ports) && d.ports.length ? d.ports[0] : 554;
  return '#/add/manual?' + new URLSearchParams({ ip: d.ip, port: String(port) }).toString();
}

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    let alive = true;
    const count = ctx.getCameraCount?.();
    const novice = count === 0 && !ctx.page?.menuUnlocked && ctx.track;
    const head = el('div', { className: 'screen-head' }, [el('h1', {}, count === 0 ? t('onb.title') : t('add.title'))]);
    const lead = [];
    if (novice) {
      lead.push(el('p', { className: 'lead' }, t('onb.lead')));
      lead.push(el('p', {}, el('a', { className: 'lead-link', href: '#/cameras', onclick: () => ctx.unlockMenu?.() }, t('onb.noCamera') + ' ›')));
      const acc = ctx.getAccount?.();
      if (api.can.account && !(acc && acc.state === 'linked')) lead.push(el('p', {}, el('a', { className: 'lead-link', href: '#/account' }, t('onb.haveAccount') + ' ›')));
    }
    ctx.track?.('add_screen', 'shown', count === 0 ? 'first' : 'menu', { once: true });
    const scanBtn = el('button', { type: 'button', className: 'btn primary', hidden: !api.can.scan, onclick: start }, [icon('globe'), el('span', {}, t('add.scan'))]);
    const statusLine = el('p', { className: 'scan-status', 'aria-live': 'polite' });
    const results = el('div', { className: 'scan-results' });
    const manual = el('a', { className: 'btn', href: '#/add/manual' }, [icon('plus'), t('add.manual')]);
    container.append(head, ...lead,
      el('p', { className: 'muted' }, t('add.scanHint')),
      el('div', { className: 'form-actions' }, [scanBtn, manual]), statusLine, results);

    let own = [];
    api.listCameras({ timeout: 5000 }).then((l) => { own = l; if (alive) draw(); }, () => {});

    async function start() {
      const p = runScan(api);
      draw();
      await p;
      if (alive) draw();
    }

    function help() {
      const box = el('div', { className: 'scan-help' }, [el('h2', {}, t('onb.empty.title'))]);
      if (scan.reason === 'no_private_if') box.append(el('p', {}, t('onb.empty.noLan')));
      else {
        if (scan.reason === 'wide_mask') box.append(el('p', {}, t('onb.empty.wideMask')));
        if (scan.subnets > 1) box.append(el('p', {}, t('onb.empty.vpn')));
        box.append(el('p', {}, t('onb.empty.reasons')), el('ul', {}, [
          el('li', {}, t('onb.empty.wifi')), el('li', {}, t('onb.empty.rtsp')), el('li', {}, t('onb.empty.cloud')),
        ]), el('p', {}, t('onb.empty.whereIp')));
      }
      if (ctx.getConsent?.() === 'granted' && ctx.track) {
        const answers = [['ip', 'onb.kind.ip'], ['cloud_brand', 'onb.kind.cloud_brand'], ['webcam', 'onb.kind.webcam'], ['none', 'onb.kind.none']];
        box.append(el('p', {}, t('onb.empty.ask')), el('div', { className: 'form-actions' }, answers.map(([code, key]) =>
          el('button', { type: 'button', className: 'btn', onclick: (e) => { ctx.track('camera_kind', code); e.currentTarget.parentNode.replaceChildren(el('span', { className: 'muted' }, '✓')); } }, t(key)))));
      }
      ctx.track?.('add_screen', 'shown', 'empty', { once: true });
      return box;
    }

    function draw() {
      scanBtn.disabled = scan.running;
      scanBtn.lastChild.textContent = scan.list && !scan.list.length && !scan.running ? t('onb.empty.again') : t('add.scan');
      if (scan.running) {
        statusLine.textContent = t('onb.searching');
        results.replaceChildren();
        return;
      }
      if (scan.error) {
        statusLine.textContent = scan.error;
        results.replaceChildren();
        return;
      }
      if (!scan.list) { statusLine.textContent = ''; return; }
      if (!scan.list.length) {
        statusLine.textContent = t('add.none');
        results.replaceChildren(help());
        return;
      }
      statusLine.textContent = scan.list.length === 1 ? t('add.found') : t('onb.foundMany', { n: scan.list.length });
      const ownIps = new Set(own.map((c) => c.ip));
      results.replaceChildren(el('ul', { className: 'scan-list' }, scan.list.map((d) => {
        const ports = Array.isArray(d.ports) ? d.ports : [];
        return el('li', { className: 'scan-row' }, [
          el('span', { className: 'scan-ip' }, d.ip),
          el('span', { className: 'muted' }, d.source === 'onvif' ? t('add.srcOnvif') : t('add.srcPort')),
          el('span', { className: 'muted' }, ports.length ? t('add.ports', { ports: ports.join(', ') }) : t('add.noPorts')),
          ownIps.has(d.ip) ? el('span', { className: 'tag' }, t('add.already')) : el('a', { className: 'btn', href: manualHref(d) }, t('add.add')),
          ports.length ? null : el('span', { className: 'field-hint' }, t('onb.noRtsp')),
        ]);
      })));
    }
    draw();
    if (scan.pending) scan.pending.then(() => { if (alive) draw(); });
    return { destroy() { alive = false; } };
  },
};

// Subscription screen: while the host is linked it shows whether this computer's
// subscription is active and the cloud's figures, read when the screen opens,
// when the page is shown again, when the link changes and every 15 s while
// visible; its buttons open the cloud's plan pages. The figures are the cloud's:
// the screen reads the members it knows and ignores the rest.
import { el } from '../dom.js';
import { t } from '../i18n/index.js';

const POLL_MS = 15000;

// What the screen shows for a subscription document: {active, plan, used, max, until}.
export function subscriptionModel(doc) {
  if (!doc || typeof doc !== 'object') return null;
  const num = (...ks) => { for (const k of ks) if (Number.isFinite(doc[k])) return doc[k]; return null; };
  const str = (...ks) => { for (const k of ks) if (typeof doc[k] === 'string' && doc[k]) return doc[k]; return ''; };
  const until = str('period_end', 'current_period_end', 'expires_at');
  const at = Date.parse(until);
  return {
    active: doc.active === true,
    plan: str('plan', 'plan_name'),
    used: num('cameras_used', 'used'),
    max: num('cameras_limit', 'max_cameras', 'limit'),
    until: Number.isFinite(at) ? new Date(at).toLocaleDateString() : until,
  };
}

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    const ac = new AbortController();
    let account = ctx.getAccount?.() || null;
    let doc = null;
    let failed = false;
    let timer = null;
    const body = el('div', { className: 'subscription-body' });
    // While the cloud refuses this version the screen asks for the update instead.
    if (ctx.updater?.required()) {
      container.append(body);
      const panel = ctx.updater.mountRequired(body);
      return { destroy() { ac.abort(); panel.destroy(); } };
    }
    container.append(el('h1', {}, t('sub.title')), body);

    const linked = () => account?.state === 'linked';
    const open = async () => {
      try {
        await api.account.openPlans('plans', { signal: ac.signal, timeout: 20000 });
        ctx.toast(t('sub.opened'));
      } catch (e) {
        if (!ac.signal.aborted) ctx.toast(e?.message || t('err.generic'), true);
      }
    };

    function draw() {
      body.replaceChildren();
      if (!linked()) {
        body.dataset.state = 'signin';
        body.append(el('p', {}, t('sub.what')), el('p', { className: 'muted' }, t('sub.notLinked')),
          el('a', { className: 'btn primary', href: '#/account' }, t('sub.signInAndBuy')));
        return;
      }
      const m = subscriptionModel(doc);
      if (!m) {
        body.dataset.state = failed ? 'failed' : 'loading';
        if (failed) body.append(el('p', { className: 'form-error' }, t('sub.loadFailed')));
        return;
      }
      body.dataset.state = m.active ? 'active' : 'none';
      const facts = el('div', { className: 'subscription-facts' });
      if (m.active) {
        if (m.plan) facts.append(el('p', { className: 'subscription-plan' }, m.plan));
        // Active is said with or without an end date.
        facts.append(el('p', { className: 'subscription-until' }, m.until ? t('sub.active', { date: m.until }) : t('sub.activeNoEnd')));
        if (m.used !== null && m.max !== null) facts.append(el('p', { className: 'subscription-slots' }, t('sub.slots', { used: m.used, max: m.max })));
      } else {
        facts.append(el('p', {}, t('sub.none')), el('p', { className: 'muted' }, t('sub.what')));
      }
      body.append(facts, el('div', { className: 'account-actions' }, [
        el('button', { type: 'button', className: 'btn primary', onclick: open }, t(m.active ? 'sub.manage' : 'sub.buyOnSite')),
      ]));
    }

    async function load() {
      if (!linked() || document.hidden) return;
      try {
        doc = await api.account.subscription({ signal: ac.signal, timeout: 20000 });
        failed = false;
      } catch {
        if (ac.signal.aborted) return;
        failed = true;
      }
      draw();
    }

    const onAccount = (e) => {
      const was = linked();
      account = e.detail || null;
      if (was !== linked()) { doc = null; failed = false; draw(); load(); }
    };
    const onVisible = () => { if (!document.hidden) load(); };
    window.addEventListener('account', onAccount);
    document.addEventListener('visibilitychange', onVisible);
    timer = setInterval(load, POLL_MS);
    draw();
    load();
    return {
      destroy() {
        ac.abort();
        clearInterval(timer);
        window.removeEventListener('account', onAccount);
        document.removeEventListener('visibilitychange', onVisible);
      },
    };
  },
};

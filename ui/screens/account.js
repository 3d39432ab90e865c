// Account screen: pairing by code, the linked account with sign-out, sign-in
// from "none" or "revoked", and the reason of "unavailable". The shell polls
// the account state and broadcasts it; this screen draws every state it gets.
// The pure helpers at the top touch no DOM.
import { el, confirmDialog } from '../dom.js';
import { t, accountErrorText, accountWarningText } from '../i18n/index.js';

// "https://korvane.example/pair" → "korvane.example/pair".
export function withoutScheme(uri) {
  return String(uri || '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
}

// Whole seconds left → "m:ss" (never negative).
export function countdownText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// Milliseconds until the code's expiry; null when the view names none.
export function msLeft(expiresAt, now) {
  const at = Date.parse(String(expiresAt || ''));
  return Number.isFinite(at) ? at - now : null;
}

// What the screen shows for an account view: {kind, ...}. kind is one of
// "loading", "pairing", "linked", "signin", "unavailable", "enrolling".
export function accountModel(st) {
  if (!st || typeof st !== 'object' || typeof st.state !== 'string') return { kind: 'loading' };
  switch (st.state) {
    case 'pairing':
      return {
        kind: 'pairing',
        code: String(st.user_code || ''),
        site: withoutScheme(st.verification_uri),
        expiresAt: st.expires_at || '',
      };
    case 'linked':
      return {
        kind: 'linked',
        email: st.email_masked || '',
        home: st.site_name || '',
        host: st.host_name || '',
        canView: st.can_view === true,
        warning: st.warning ? accountWarningText(st) : '',
      };
    case 'unavailable':
      return { kind: 'unavailable', reason: st.error ? accountErrorText(st) : '' };
    case 'enrolling':
      return { kind: 'enrolling' };
    case 'revoked':
    case 'none':
    default: {
      const revoked = st.state === 'revoked';
      const expired = st.code === 'PAIRING_EXPIRED' && Boolean(st.error);
      return {
        kind: 'signin',
        revoked,
        button: expired ? 'account.newCode' : revoked ? 'account.signInAgain' : 'account.signIn',
        error: st.error ? accountErrorText(st) : '',
      };
    }
  }
}

// How a refused account call is handled: the app asks for an update after a
// 426, reads the state again after any 409, and shows the failure's own
// dictionary text (ApiError carries no host text).
export function failureAction(e) {
  const status = e?.status || 0;
  return {
    update: status === 426 && e?.code === 'APP_VERSION_UNSUPPORTED',
    refresh: status === 409,
    text: e?.message || t('err.generic'),
  };
}

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    const ac = new AbortController();
    let st = ctx.getAccount?.() || null;
    let busy = false;
    let actionError = '';
    let signedOutWarning = '';
    let updateRequired = false;
    let drawnKey = null;
    let tick = null;
    let expiryAsked = '';
    // The label of the button that had the focus before a redraw.
    let keepFocus = null;
    const head = el('h1', {}, t('account.title'));
    const body = el('div', { className: 'account-body' });
    container.append(head, body);

    const btn = (label, onclick, cls = '') => el('button', { type: 'button', className: ('btn ' + cls).trim(), disabled: busy, onclick }, label);
    const note = (text, cls = 'muted') => el('p', { className: cls }, text);

    async function act(fn) {
      if (busy) return;
      const a = document.activeElement;
      if (a && body.contains(a)) keepFocus = a.textContent;
      busy = true;
      actionError = '';
      draw(true);
      try {
        const v = await fn();
        if (ac.signal.aborted) return;
        busy = false;
        if (v && typeof v === 'object' && typeof v.state === 'string') ctx.applyAccount(v);
      } catch (e) {
        if (ac.signal.aborted) return;
        busy = false;
        const f = failureAction(e);
        if (f.update) updateRequired = true;
        else actionError = f.text;
        if (f.refresh) ctx.refreshAccount?.();
      }
      draw(true);
    }

    const pair = () => act(() => api.account.pair({ signal: ac.signal, timeout: 20000 }));
    const cancel = () => act(() => api.account.cancel({ signal: ac.signal, timeout: 10000 }));
    const openSite = () => act(() => api.account.openSite(undefined, { signal: ac.signal, timeout: 10000 }));
    async function signOut() {
      if (busy) return;
      if (!(await confirmDialog(t('account.signOutConfirm'), t('account.signOut'), 'danger'))) return;
      if (ac.signal.aborted) return;
      await act(async () => {
        const v = await api.account.unpair({ signal: ac.signal, timeout: 30000 });
        signedOutWarning = v && v.warning ? accountWarningText(v) : '';
        ctx.toast(t('account.signOutDone'));
        return v;
      });
    }

    function drawPairing(m) {
      const left = el('p', { className: 'account-expiry muted' });
      const update = () => {
        const ms = msLeft(m.expiresAt, Date.now());
        if (ms === null) { left.textContent = ''; return; }
        if (ms > 0) { left.textContent = t('account.expiresIn', { time: countdownText(Math.ceil(ms / 1000)) }); return; }
        left.textContent = t('account.expired');
        // Once per code: the host ends the pairing at its expiry.
        if (expiryAsked !== m.code + m.expiresAt) {
          expiryAsked = m.code + m.expiresAt;
          ctx.refreshAccount?.();
        }
      };
      update();
      tick = setInterval(update, 1000);
      body.append(
        note(m.site ? t('account.openHint', { site: m.site }) : t('account.openHintDefault'), 'account-hint'),
        el('div', { className: 'account-code' }, [
          el('span', { className: 'muted' }, t('account.codeLabel')),
          el('strong', { className: 'account-code-value' }, m.code),
        ]),
        left,
        el('div', { className: 'account-actions' }, [
          btn(t('account.openSite'), openSite, 'primary'),
          btn(t('account.cancel'), cancel),
        ]),
      );
    }

    function drawLinked(m) {
      body.append(
        note(t('account.linked', { email: m.email, home: m.home, host: m.host }), 'account-linked'),
        note(t(m.canView ? 'account.canViewYes' : 'account.canViewNo')),
      );
      if (m.warning) body.append(note(m.warning, 'form-error account-warning'));
      body.append(el('div', { className: 'account-actions' }, [btn(t('account.signOut'), signOut, 'danger')]));
    }

    function drawSignin(m) {
      body.append(note(t(m.revoked ? 'account.revoked' : 'account.noneHint')));
      if (signedOutWarning) body.append(note(signedOutWarning, 'form-error account-warning'));
      if (m.error) body.append(note(m.error, 'form-error account-error'));
      body.append(el('div', { className: 'account-actions' }, [btn(t(m.button), pair, 'primary')]));
    }

    function draw(force = false) {
      const m = updateRequired ? { kind: 'update' } : !api.account || !api.can?.account
        ? { kind: 'off' } : accountModel(st);
      const key = JSON.stringify([m, busy, actionError, signedOutWarning]);
      if (!force && key === drawnKey) return;
      drawnKey = key;
      clearInterval(tick);
      tick = null;
      if (body.contains(document.activeElement)) keepFocus = document.activeElement.textContent;
      body.replaceChildren();
      body.dataset.state = m.kind;
      switch (m.kind) {
        case 'update':
          body.append(el('h2', {}, t('update.requiredTitle')), note(t('update.required')));
          break;
        case 'off':
          body.append(note(t(api.kind === 'demo' ? 'account.unavailableDemo' : 'account.unavailable')));
          break;
        case 'loading':
          body.append(note(t('account.loadFailed')), el('div', { className: 'account-actions' }, [
            btn(t('common.retry'), () => act(() => ctx.refreshAccount())),
          ]));
          break;
        case 'pairing': drawPairing(m); break;
        case 'linked': drawLinked(m); break;
        case 'unavailable':
          body.append(note(t('account.unavailable')));
          if (m.reason) body.append(note(m.reason, 'form-error account-error'));
          break;
        case 'enrolling':
          body.append(note(t('account.enrolling')), el('div', { className: 'account-actions' }, [
            btn(t('account.cancel'), () => act(() => api.account.loginCancel({ signal: ac.signal, timeout: 10000 }))),
          ]));
          break;
        default: drawSignin(m);
      }
      if (actionError) body.append(note(actionError, 'form-error account-action-error'));
      // A redraw keeps the focus on the button that had it, or, when the
      // view changed under it, on the first button of the new view.
      if (keepFocus !== null && !busy) {
        const buttons = [...body.querySelectorAll('button')];
        (buttons.find((b) => b.textContent === keepFocus) || buttons[0])?.focus();
        keepFocus = null;
      }
    }

    const onAccount = (e) => {
      const prev = st?.state;
      st = e.detail || null;
      if (st?.state !== prev && st?.state !== 'none') signedOutWarning = '';
      if (st?.state !== prev) actionError = '';
      draw();
    };
    const onUpdate = () => { updateRequired = true; draw(); };
    window.addEventListener('account', onAccount);
    window.addEventListener('update-required', onUpdate);
    draw(true);
    return {
      destroy() {
        ac.abort();
        clearInterval(tick);
        window.removeEventListener('account', onAccount);
        window.removeEventListener('update-required', onUpdate);
      },
    };
  },
};

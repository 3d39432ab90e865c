// Account screen: pairing by code, e-mail and password sign-in with the
// enrollment into a home and the e-mail wait, the linked account with
// sign-out, and the reason of "unavailable". The shell polls
// the account state and broadcasts it; this screen draws every state it gets.
// The pure helpers at the top touch no DOM.
import { el, confirmDialog, textWith } from '../dom.js';
import { t, accountErrorText, accountWarningText, codeText, currentLang } from '../i18n/index.js';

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
      return {
        kind: 'enrolling',
        step: String(st.step || 'choose_site'),
        sites: Array.isArray(st.sites) ? st.sites : [],
        verified: st.email_verified === true,
        suggested: String(st.suggested_host_name || ''),
        candidate: String(st.replace_candidate_host_id || ''),
        email: String(st.email_masked || ''),
        error: st.error ? accountErrorText(st) : '',
      };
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
        password: st.password_login === true,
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

// The text of a refused password sign-in or enrollment: the screen's own
// texts for the codes it knows, the general dictionary for the rest.
export function passwordErrorText(e) {
  const own = {
    INVALID_CREDENTIALS: 'account.err.invalidCreds',
    FORBIDDEN: 'account.err.forbidden',
    USER_EXISTS: 'account.err.userExists',
    WEAK_PASSWORD: 'account.err.weakPassword',
    MFA_REQUIRED: 'account.err.mfa',
    HOST_LIMIT: 'account.err.hostLimit',
  };
  const code = e?.code || '';
  if (code === 'RATE_LIMITED') {
    const w = Number(e.retryAfter || e.data?.retry_after || 0);
    return w > 0 ? t('account.err.rateLimitedIn', { min: Math.max(1, Math.ceil(w / 60)) }) : t('account.err.rateLimited');
  }
  if (own[code]) return t(own[code]);
  return code ? codeText(code) : (e?.message || t('err.generic'));
}

// Every offline computer of all homes: the replacement choices.
export function offlineHosts(sites) {
  const out = [];
  for (const s of sites || []) for (const h of s.hosts || []) if (h && h.online !== true) out.push({ ...h, site: s.name });
  return out;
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
    let requiredPanel = null;
    let drawnKey = null;
    let tick = null;
    let expiryAsked = '';
    // The label of the button that had the focus before a redraw.
    let keepFocus = null;
    // The password form: mode, the e-mail kept across redraws, a failure text.
    let pwMode = null;
    let pwEmail = '';
    let pwError = '';
    let autoSent = '';
    let formError = '';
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
      if (m.password) drawPasswordForm(m);
      body.append(el('div', { className: 'account-actions' }, [btn(t(m.password ? 'account.viaSite' : m.button), pair, m.password ? '' : 'primary')]));
    }

    async function submitPassword(form, register) {
      const email = form.email.value.trim();
      const password = form.password.value;
      form.password.value = '';
      pwEmail = email;
      if (!email || !password) { pwError = t('account.err.fill'); draw(true); return; }
      pwError = '';
      if (busy) return;
      busy = true;
      draw(true);
      try {
        const lang = currentLang();
        const v = register
          ? await api.account.register(email, password, lang, { signal: ac.signal, timeout: 40000 })
          : await api.account.login(email, password, { signal: ac.signal, timeout: 40000 });
        if (ac.signal.aborted) return;
        busy = false;
        if (v && typeof v.state === 'string') ctx.applyAccount(v);
      } catch (e) {
        if (ac.signal.aborted) return;
        busy = false;
        if (e?.status === 426 && e?.code === 'APP_VERSION_UNSUPPORTED') updateRequired = true;
        pwError = passwordErrorText(e);
        if (e?.code === 'USER_EXISTS') pwMode = 'login';
        if (e?.data && typeof e.data.state === 'string') ctx.applyAccount(e.data);
        else if (e?.status === 409) ctx.refreshAccount?.();
        if (e?.code === 'MFA_REQUIRED') { draw(true); pair(); return; }
      }
      draw(true);
    }

    function drawPasswordForm(m) {
      pwMode ??= m.revoked ? 'login' : 'register';
      const register = pwMode === 'register';
      const field = (label, input) => el('label', { className: 'field' }, [el('span', { className: 'field-label' }, label), input]);
      const form = el('form', { className: 'account-password', novalidate: true }, [
        field(t('account.email'), el('input', { className: 'input', name: 'email', type: 'email', autocomplete: 'username', value: pwEmail })),
        field(t('account.password'), el('input', { className: 'input', name: 'password', type: 'password', autocomplete: register ? 'new-password' : 'current-password' })),
        pwError ? note(pwError, 'form-error account-password-error') : null,
        el('div', { className: 'account-actions' }, [
          el('button', { type: 'submit', className: 'btn primary', disabled: busy }, t(register ? 'account.register' : 'account.signInPassword')),
          btn(t(register ? 'account.toLogin' : 'account.createLink'), () => {
            pwEmail = form.email.value; pwMode = register ? 'login' : 'register'; pwError = ''; draw(true);
          }, 'link'),
        ]),
      ]);
      form.addEventListener('submit', (ev) => { ev.preventDefault(); submitPassword(form, register); });
      // The cloud site's pages open in the browser through the host (open-site with a page).
      const page = (name) => () => act(() => api.account.openSite(name, { signal: ac.signal, timeout: 10000 }));
      form.append(register
        ? el('p', { className: 'account-consent' }, textWith(t('account.consent'), {
          terms: btn(t('account.consentTerms'), page('terms'), 'link'),
          privacy: btn(t('account.consentPrivacy'), page('privacy'), 'link'),
        }))
        : el('p', { className: 'account-links' }, btn(t('account.forgot'), page('forgot-password'), 'link')));
      body.append(form);
    }

    const enroll = (payload) => act(async () => {
      try {
        return await api.account.enroll(payload, { signal: ac.signal, timeout: 90000 });
      } catch (e) {
        if (e?.data && typeof e.data.state === 'string') ctx.applyAccount(e.data);
        throw Object.assign(e, { message: passwordErrorText(e) });
      }
    });

    function drawWaiting(m) {
      body.append(
        el('h2', {}, t('account.waiting.title')),
        note(m.email ? t('account.waiting.text', { email: m.email }) : t('account.waiting.textNoEmail'), 'account-waiting'),
        note(t('account.waiting.wait')),
      );
      if (m.error) body.append(note(m.error, 'form-error account-error'));
      body.append(el('div', { className: 'account-actions' }, [
        btn(t('account.waiting.resend'), () => act(async () => {
          const v = await api.account.resendVerification({ signal: ac.signal, timeout: 20000 });
          ctx.toast(t('account.waiting.resent'));
          return v;
        })),
        btn(t('account.cancel'), () => act(() => api.account.loginCancel({ signal: ac.signal, timeout: 10000 }))),
      ]));
    }

    function drawEnroll(m) {
      const limit = m.step === 'host_limit';
      // No homes yet: the first attempt goes out at once with a new default home.
      const key = m.email + '|' + m.suggested;
      if (!m.sites.length && !limit && m.suggested && autoSent !== key && !busy) {
        autoSent = key;
        body.append(note(t('account.enrolling')));
        queueMicrotask(() => enroll({ new_site_name: t('account.site.default'), host_name: m.suggested, allow_view: true }));
        return;
      }
      const offline = offlineHosts(m.sites);
      const form = el('form', { className: 'account-enroll', novalidate: true });
      form.append(note(t('account.choose.lead')));
      if (!m.verified) form.append(note(t('account.choose.unverified'), 'muted account-unverified'));
      const sites = el('fieldset', {}, [el('legend', {}, t('account.site.legend'))]);
      m.sites.forEach((s, i) => sites.append(el('label', { className: 'radio' }, [
        el('input', { type: 'radio', name: 'site', value: s.id, checked: i === 0 }), s.name || s.id])));
      sites.append(el('label', { className: 'radio' }, [
        el('input', { type: 'radio', name: 'site', value: '', checked: !m.sites.length }), t('account.site.new'),
        el('input', { name: 'newSite', maxLength: 64, value: t('account.site.default') })]));
      form.append(sites,
        el('label', {}, [t('account.host.name'), el('input', { name: 'hostName', maxLength: 64, value: m.suggested })]),
        el('label', { className: 'check' }, [el('input', { type: 'checkbox', name: 'allowView', checked: true }), t('account.allowView')]));
      if (offline.length) {
        const sel = el('select', { name: 'replace' });
        if (!limit) sel.append(el('option', { value: '' }, t('account.replace.none')));
        for (const h of offline) {
          sel.append(el('option', { value: h.id, selected: h.id === m.candidate },
            (h.name || h.id) + (h.id === m.candidate ? ' — ' + t('account.replace.likely') : '')));
        }
        form.append(el('label', {}, [t('account.replace.legend'), sel]), note(t(limit ? 'account.replace.limitNone' : 'account.replace.hint')));
      } else if (limit) {
        form.append(note(t('account.replace.limitNone'), 'form-error'));
      }
      if (formError) form.append(note(formError, 'form-error'));
      form.append(el('div', { className: 'account-actions' }, [
        el('button', { type: 'submit', className: 'btn primary', disabled: busy || (limit && !offline.length) }, t('account.connect')),
        btn(t('account.cancel'), () => act(() => api.account.loginCancel({ signal: ac.signal, timeout: 10000 }))),
      ]));
      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const site = form.querySelector('input[name=site]:checked')?.value ?? '';
        const hostName = form.hostName.value.trim();
        const newSite = form.newSite.value.trim();
        formError = !hostName ? t('account.err.hostName') : !site && !newSite ? t('account.err.siteName') : '';
        if (formError) { draw(true); return; }
        const payload = { host_name: hostName, allow_view: form.allowView.checked };
        if (site) payload.site_id = site; else payload.new_site_name = newSite;
        const replace = form.replace?.value || '';
        if (replace) {
          const h = offline.find((x) => x.id === replace);
          if (!(await confirmDialog(t('account.replace.confirm', { name: h?.name || replace }), t('account.replace.confirmOk'), 'danger'))) return;
          payload.replace_host_id = replace;
        }
        enroll(payload);
      });
      body.append(form);
      if (m.error) body.append(note(m.error, 'form-error account-error'));
    }

    function draw(force = false) {
      const m = updateRequired || ctx.updater?.required() ? { kind: 'update' } : !api.account || !api.can?.account
        ? { kind: 'off' } : accountModel(st);
      const key = JSON.stringify([m, busy, actionError, signedOutWarning, pwMode, pwError, formError]);
      if (!force && key === drawnKey) return;
      drawnKey = key;
      clearInterval(tick);
      tick = null;
      if (body.contains(document.activeElement)) keepFocus = document.activeElement.textContent;
      body.replaceChildren();
      body.dataset.state = m.kind;
      switch (m.kind) {
        case 'update':
          if (ctx.updater) {
            requiredPanel?.destroy();
            requiredPanel = ctx.updater.mountRequired(body);
          } else {
            body.append(el('h2', {}, t('update.requiredTitle')), note(t('update.required')));
          }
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
          if (m.step === 'waiting_email') drawWaiting(m);
          else drawEnroll(m);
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
    const onUpdateState = (e) => { if (e.detail?.required && !updateRequired) { updateRequired = true; draw(); } };
    window.addEventListener('account', onAccount);
    window.addEventListener('update-required', onUpdate);
    window.addEventListener('update-state', onUpdateState);
    draw(true);
    return {
      destroy() {
        ac.abort();
        clearInterval(tick);
        window.removeEventListener('account', onAccount);
        window.removeEventListener('update-required', onUpdate);
        window.removeEventListener('update-state', onUpdateState);
        requiredPanel?.destroy();
      },
    };
  },
};

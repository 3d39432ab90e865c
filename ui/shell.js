// The shell: language, owner gate, navigation, polls, banner, first run and
// the router. Pure helpers (computeBanner) touch no DOM.
import { el, setIcon, createToaster, wait, modalLayer, focusHeading } from './dom.js';
import { createRouter } from './router.js';
import { createUpdater } from './updater.js';
import {
  t, setLang, ensureLang, resolveLang, currentLang, LANGS, setStoredLang, getStoredLang, systemLangs, go2rtcText,
} from './i18n/index.js';
import { chooseStart, showWelcome, showStats, openOtherLanguagesDialog } from './screens/welcome.js';

export const LIMIT = 2000;
export const HEALTH_EVERY = 5000;
export const OWNER_EVERY = 5000;
export const ACCOUNT_EVERY = 30000;
export const ACCOUNT_FAST = 2000;
// The cameras screen's own limit for its list: the start's list is that screen's first one.
export const LIST_LIMIT = 10000;

// Banner of a health record: {healthy, dot, messages}.
export function computeBanner(h) {
  const healthy = h.go2rtc === true && !h.hostDown;
  const notes = [];
  if (h.webrtcBusy) notes.push(t('health.webrtcBusy', { port: h.webrtcPort }));
  if (h.dataTemp) notes.push(t('health.dataTemp'));
  if (h.dataPrevUnreadable) notes.push(t('health.dataPrev'));
  const messages = [];
  // A host that refuses the session is answering: say the session ended. go2rtc's state is said
  // in the page's language (the host's own text is a detail of the status screen), without the
  // seconds to its next launch: the banner is announced whenever its text changes.
  const go2rtc = () => go2rtcText(h.go2rtcState, h.go2rtcRestartIn, { countdown: false }) || t('banner.go2rtc');
  if (!healthy) messages.push(h.sessionLost ? t('session.lost.title') : h.hostDown ? t('banner.host') : go2rtc());
  messages.push(...notes);
  return { healthy, dot: !(healthy && notes.length === 0), messages };
}

const NAV = [
  { id: 'cameras', href: '#/cameras', icon: 'grid', key: 'nav.cameras' },
  { id: 'events', href: '#/events', icon: 'events', key: 'nav.events' },
  { id: 'add', href: '#/add', icon: 'plus', key: 'nav.add' },
  { id: 'status', href: '#/status', icon: 'pulse', key: 'nav.status' },
  { id: 'subscription', href: '#/subscription', icon: 'card', key: 'nav.subscription' },
  { id: 'account', href: '#/account', icon: 'account', key: 'nav.account' },
];

export async function startApp({ api, cloud = null, screens, mode = 'desktop', langHint, onAuthLost } = {}) {
  const body = document.body;
  body.dataset.mode = mode;
  // The browser front end shows only cameras of other computers on the camera screen.
  if (mode === 'web' && screens.camera) screens = { ...screens, camera: { ...screens.camera, accepts: (r) => Boolean(r.params.remote) } };
  const nav = document.getElementById('nav');
  const banner = document.getElementById('banner');
  const view = document.getElementById('view');
  const toastRegion = document.getElementById('toasts');
  let ownerShown = false;
  const toast = createToaster(toastRegion, () => ownerShown);
  // The desktop window saves a download (a clip copy without a save dialog) into the Downloads
  // folder under a free name and says here where it went.
  if (mode === 'desktop') {
    globalThis.__kxDownloaded = (r) => {
      if (r && typeof r.path === 'string' && r.path) toast(t('events.clip.copySavedTo', { path: r.path }));
      else toast(t('events.clip.copyFail'), true);
    };
  }

  // 1. Language.
  const lang = await ensureLang(resolveLang(langHint));
  setLang(lang);
  document.documentElement.lang = currentLang();
  const applyTitle = () => { if (mode === 'desktop') document.title = t('app.title'); };
  applyTitle();

  // 2. Onboarding and interface events.
  const onboarding = mode === 'desktop' && Boolean(api.consent);
  const sentOnce = new Set();
  const track = onboarding && api.funnelUi
    ? (step, outcome, detail = '', { once = false, count } = {}) => {
      if (once) {
        const k = [step, outcome, detail].join(':');
        if (sentOnce.has(k)) return Promise.resolve();
        sentOnce.add(k);
      }
      return api.funnelUi(step, outcome, detail, count);
    }
    : undefined;

  // Page memory (never stored in the browser).
  const page = { menuUnlocked: false, firstCamera: '', inviteDismissed: false, camerasOpens: 0, watchedMs: 0, watchSince: 0 };
  let cameraCount = null;
  let consent = null;
  let account = null;
  let router = null;
  let inviteVisible = false;
  // The camera list asked for at the start, until the cameras screen takes it as its first list
  // or another screen comes first.
  let startList = null;

  // 3. Navigation and its language switch.
  const navLinks = {};
  for (const n of NAV) {
    let a = nav.querySelector(`a[data-nav="${n.id}"]`);
    if (!a) {
      a = el('a', { href: n.href, dataset: { nav: n.id, icon: n.icon }, hidden: true }, [el('span', { className: 'nav-icon' }), el('span', { className: 'nav-label' })]);
    }
    navLinks[n.id] = a;
  }
  const langSelect = el('select', { className: 'lang-switch', onchange: onLangPick });
  const langBox = el('label', { className: 'lang-box' }, [el('span', { className: 'nav-icon', dataset: { icon: 'globe' } }), el('span', { className: 'lang-code', 'aria-hidden': 'true' }), el('span', { className: 'sr-only lang-label' }), langSelect]);
  setIcon(langBox.firstChild, 'globe');
  function fillLangSelect() {
    langSelect.replaceChildren(...LANGS.map((l) => el('option', { value: l.code, selected: l.code === currentLang() }, l.name)));
    if (onboarding) langSelect.append(el('option', { value: '__other' }, t('lang.other')));
    langSelect.value = currentLang();
  }
  const registered = (id) => Boolean(screens[id]);
  function layoutNav() {
    const order = ['cameras'];
    if (api.can.detection && registered('events')) order.push('events');
    order.push('add', 'status');
    if (api.can.account && registered('subscription')) order.push('subscription');
    if (api.can.account && registered('account')) order.push('account');
    nav.replaceChildren(...order.map((id) => navLinks[id]), langBox);
    for (const id of order) navLinks[id].hidden = false;
  }
  function applyLabels() {
    nav.setAttribute('aria-label', t('nav.label'));
    const badge = document.getElementById('demo-badge');
    if (badge) badge.textContent = t('app.demo');
    for (const n of NAV) {
      const a = navLinks[n.id];
      setIcon(a.querySelector('.nav-icon'), a.dataset.icon || n.icon);
      let key = n.key;
      if (n.id === 'subscription') key = account?.state === 'linked' ? 'nav.subscription' : 'nav.phone';
      a.querySelector('.nav-label').textContent = t(key);
    }
    langBox.querySelector('.lang-label').textContent = t('lang.label');
    langBox.querySelector('.lang-code').textContent = currentLang();
    langSelect.setAttribute('aria-label', t('lang.label'));
    fillLangSelect();
  }
  async function onLangPick() {
    const v = langSelect.value;
    if (v === '__other') {
      langSelect.value = currentLang();
      openOtherLanguagesDialog(track, currentLang());
      return;
    }
    if (setStoredLang(v)) {
      location.reload();
      return;
    }
    setLang(await ensureLang(v));
    document.documentElement.lang = currentLang();
    applyTitle();
    applyLabels();
    lastBanner = null;
    if (lastHealth) drawBanner(lastHealth);
    router?.remount();
  }
  layoutNav();
  applyLabels();
  nav.addEventListener('click', (e) => {
    const a = e.target.closest('a[data-nav]');
    if (a && a.getAttribute('aria-disabled') === 'true') e.preventDefault();
  });

  // 4. Owner gate.
  let ownerBox = null;
  let ownerTimer = null;
  function showOwner(h) {
    if (!ownerBox) {
      ownerBox = el('div', { className: 'owner-screen', role: 'alert' });
      body.append(ownerBox);
      modalLayer(ownerBox, { restoreFocus: false });
    }
    ownerShown = true;
    body.dataset.owner = '1';
    const title = h.ownerUnknown || !h.ownerName
      ? t('owner.unknownName', { sid: h.ownerName || '—' })
      : t('owner.title', { name: h.ownerName });
    ownerBox.replaceChildren(el('div', { className: 'owner-card' }, [
      el('h1', {}, title),
      el('p', {}, t('owner.text')),
      el('p', { className: 'owner-hint' }, [t('owner.hint'), ' ', el('code', {}, h.resetOwnerHint || t('owner.cmd'))]),
    ]));
    focusHeading(ownerBox);
    for (const tn of document.querySelectorAll('#toasts > *')) tn.remove();
    if (!ownerTimer) {
      ownerTimer = setInterval(async () => {
        if (document.hidden) return;
        try {
          const r = await api.health({ timeout: LIMIT });
          if (!(r.service && !r.isOwner)) location.reload();
        } catch { /* keep waiting */ }
      }, OWNER_EVERY);
    }
  }
  const isNonOwner = (h) => h && h.service && !h.isOwner;
  if (api.can.health) {
    let h0 = null;
    try {
      h0 = await api.health({ timeout: LIMIT });
    } catch { /* the poll below reports it */ }
    if (isNonOwner(h0)) {
      showOwner(h0);
      return { stopped: 'owner' };
    }
    window.addEventListener('owner-only', async () => {
      try {
        const h = await api.health({ timeout: LIMIT });
        if (isNonOwner(h)) showOwner(h);
      } catch { /* ignore */ }
    });
  }

  // The updater starts its polls only past the owner gate: a non-owner may ask for health alone.
  const updater = api.update && api.can?.update !== false
    ? createUpdater({ api, before: view, toast, openExternal: api.openExternal })
    : null;

  // 6. Account state.
  let accountTimer = null;
  const setRemote = (st) => { api.can.remote = Boolean(st && st.state === 'linked' && st.can_view); };
  function applyAccount(st) {
    if (!st || typeof st !== 'object') return;
    const prev = account;
    account = st;
    setRemote(st);
    // A state applied from a reply (a pairing just started) sets the pace
    // of the poll at once, not after the slow wait armed before it.
    const fast = (x) => Boolean(x && (x.state === 'pairing' || x.state === 'enrolling'));
    if (fast(st) && !fast(prev) && api.can.account) armAccount(ACCOUNT_FAST);
    window.dispatchEvent(new CustomEvent('account', { detail: st }));
    if (prev && prev.state !== 'linked' && st.state === 'linked' && body.dataset.route === 'account') {
      toast(t('account.linked', { email: st.email_masked || st.email || '', home: st.site_name || '', host: st.host_name || '' }));
      location.replace('#' + (lastNonAccount || '/cameras'));
    }
    applyMenu();
    updateInvite();
  }
  async function readAccount() {
    try {
      applyAccount(await api.account.state({ timeout: LIMIT }));
      return true;
    } catch (e) {
      // A host without the account side does not serve the route: the
      // capability follows what the host serves, and the poll stops.
      if (e?.status === 404) {
        api.can.account = false;
        clearTimeout(accountTimer);
        layoutNav();
      }
      return false;
    }
  }
  function armAccount(ms) {
    clearTimeout(accountTimer);
    accountTimer = setTimeout(async () => {
      if (!api.can.account) return;
      if (document.hidden) { armAccount(nextAccountDelay()); return; }
      const ok = await readAccount();
      armAccount(ok ? nextAccountDelay() : ACCOUNT_EVERY);
    }, ms);
  }
  const nextAccountDelay = () => (account && (account.state === 'pairing' || account.state === 'enrolling') ? ACCOUNT_FAST : ACCOUNT_EVERY);
  const refreshAccount = async () => { await readAccount(); armAccount(nextAccountDelay()); return account; };
  // Past the gate no start-up call waits for another: the update status (above), the account
  // state, the consent answer and the camera list go out together.
  const accountRead = api.can.account && api.account ? readAccount() : null;
  const consentRead = onboarding ? api.consent.get({ timeout: LIMIT }).catch(() => null) : null;
  if (onboarding || api.can.add) {
    startList = api.listCameras({ timeout: LIST_LIMIT });
    startList.catch(() => {});
  }
  // The shell's own reads of the list keep their shorter limit: a slow list gives no count.
  const startCount = () => Promise.race([startList, wait(LIMIT).then(() => Promise.reject(new Error('timeout')))]);

  // 7. Menu by state.
  const isNovice = () => cameraCount === 0 && !(account && (account.state === 'linked' || account.state === 'revoked')) && !page.menuUnlocked;
  function applyMenu() {
    const novice = onboarding && isNovice();
    for (const id of ['events', 'subscription', 'account']) {
      if (nav.contains(navLinks[id])) navLinks[id].hidden = novice;
    }
    if (novice) navLinks.cameras.setAttribute('aria-disabled', 'true');
    else navLinks.cameras.removeAttribute('aria-disabled');
    const sub = navLinks.subscription.querySelector('.nav-label');
    sub.textContent = t(account?.state === 'linked' ? 'nav.subscription' : 'nav.phone');
  }
  async function refreshCameraCount(from) {
    try {
      const list = await (from ? from() : api.listCameras({ timeout: LIMIT }));
      cameraCount = list.filter((c) => c).length;
      window.dispatchEvent(new CustomEvent('camera-count', { detail: cameraCount }));
    } catch { /* keep the old count */ }
    applyMenu();
    updateInvite();
    return cameraCount;
  }
  function unlockMenu() {
    page.menuUnlocked = true;
    applyMenu();
  }

  // The account state is known before any screen shows.
  if (accountRead) {
    await accountRead;
    if (api.can.account) armAccount(nextAccountDelay());
  }

  // 8. First run.
  if (onboarding) {
    let releaseGate = null;
    try {
      const [cs, list] = await Promise.all([consentRead, startCount().catch(() => null)]);
      consent = cs || null;
      if (Array.isArray(list)) cameraCount = list.length;
      const plan = chooseStart(true, getStoredLang(), consent, cameraCount);
      // A list read before a first-run screen may be old when the cameras screen opens.
      if (plan.lang || plan.stats) startList = null;
      const gateBox = el('div', { className: 'gate' });
      const openGate = () => {
        if (gateBox.isConnected) return;
        body.append(gateBox);
        releaseGate = modalLayer(gateBox, { restoreFocus: false });
      };
      if (plan.lang) {
        body.dataset.gate = 'lang';
        openGate();
        const slowTrack = (...a) => Promise.race([track(...a), wait(1500)]);
        const code = await showWelcome(gateBox, systemLangs(), slowTrack);
        setLang(await ensureLang(code));
        document.documentElement.lang = currentLang();
        applyTitle();
        applyLabels();
      } else {
        track('lang_screen', 'skipped');
      }
      if (plan.stats) {
        body.dataset.gate = 'stats';
        openGate();
        const ans = await showStats(gateBox, api, toast);
        if (ans) consent = ans;
      }
      gateBox.remove();
      releaseGate?.();
      delete body.dataset.gate;
      if (plan.landing === 'add' && (location.hash === '' || location.hash === '#' || location.hash === '#/cameras')) {
        location.replace('#/add');
      }
    } catch {
      document.querySelector('.gate')?.remove();
      delete body.dataset.gate;
      releaseGate?.();
    }
  } else if (api.can.add) {
    refreshCameraCount(startCount);
  }
  applyMenu();

  // 10. Invitation card.
  function updateInvite() {
    const watched = page.watchedMs + (page.watchSince ? performance.now() - page.watchSince : 0);
    const v = onboarding && !page.inviteDismissed && account?.state === 'none' && (cameraCount || 0) >= 1
      && (page.camerasOpens >= 2 || watched >= 120000);
    if (v !== inviteVisible) {
      inviteVisible = v;
      window.dispatchEvent(new CustomEvent('invite', { detail: v }));
    }
  }
  const invite = {
    visible: () => { updateInvite(); return inviteVisible; },
    dismiss: () => { page.inviteDismissed = true; updateInvite(); },
  };

  // Session lost overlay and caller hooks are installed by the entry script;
  // here the screens get their context.
  let lastHealth = null;
  let lastBanner = null;
  let lastNonAccount = '/cameras';
  const ctxBase = {
    api, toast, t, cloud, mode, onAuthLost, track, page, invite,
    refreshAccount, applyAccount, applyUpdate: (u) => updater?.applyStatus(u), updater, getAccount: () => account,
    getCameraCount: () => cameraCount, refreshCameraCount: () => refreshCameraCount(),
    takeStartList: () => { const p = startList; startList = null; return p; },
    getConsent: () => consent, setConsent: (c) => { consent = c; },
    unlockMenu, getHealth: () => lastHealth,
  };

  // 11. Router.
  router = createRouter({
    view,
    screens,
    context: (route, nav2) => ({
      ...ctxBase, params: route.params, query: route.query, route,
      navigate: nav2.navigate, replace: nav2.replace, back: nav2.back,
    }),
    onRoute: (route) => {
      if (route.id !== 'cameras') startList = null;
      if (route.id !== 'account') lastNonAccount = route.path;
      if (page.watchSince) {
        page.watchedMs += performance.now() - page.watchSince;
        page.watchSince = 0;
      }
      if (route.id === 'camera' && !route.params.remote) page.watchSince = performance.now();
      if (route.id === 'cameras') page.camerasOpens++;
      for (const [id, a] of Object.entries(navLinks)) {
        if (id === route.id || (route.id === 'manual' && id === 'add') || (route.id === 'camera' && id === 'cameras')) a.setAttribute('aria-current', 'page');
        else a.removeAttribute('aria-current');
      }
      updateInvite();
    },
    onMountError: () => toast(t('err.screen'), true),
  });
  window.addEventListener('hashchange', () => { if (api.can.add) refreshCameraCount(); });
  router.start();
  if (account?.state === 'linked' && registered('subscription') && (location.hash === '' || location.hash === '#/cameras')) {
    (async () => {
      try {
        const [sub, list] = await Promise.all([api.account.subscription({ timeout: LIMIT }), api.listCameras({ timeout: LIMIT })]);
        if (sub && sub.active === false && list.length >= 1) location.replace('#/subscription');
      } catch { /* stay on the cameras screen */ }
    })();
  }

  // 12. Health poll.
  const dot = navLinks.status.querySelector('.nav-dot') || el('span', { className: 'nav-dot', hidden: true });
  if (!dot.isConnected) navLinks.status.append(dot);
  // The screen area and focus scrolling keep clear of the banner by its height (--banner-h).
  const bannerHeight = () => document.documentElement.style.setProperty('--banner-h', (banner.hidden ? 0 : banner.offsetHeight) + 'px');
  if (typeof ResizeObserver === 'function') new ResizeObserver(bannerHeight).observe(banner);
  function drawBanner(h) {
    const b = computeBanner(h);
    dot.hidden = !b.dot;
    const text = b.messages.join(' ');
    if (text === lastBanner) return;
    lastBanner = text;
    if (!text) {
      banner.replaceChildren();
      banner.hidden = true;
    } else {
      banner.hidden = false;
      banner.replaceChildren(el('span', { className: 'banner-text' }, text), ' ', el('a', { className: 'banner-more', href: '#/status' }, t('banner.more')));
    }
    bannerHeight();
  }
  let healthTimer = null;
  async function pollHealth() {
    let h;
    try {
      h = await api.health({ timeout: LIMIT });
    } catch (e) {
      h = { ...(lastHealth || {}), go2rtc: false, hostDown: true, sessionLost: e?.status === 401, hostError: e?.message || t('err.network') };
    }
    if (isNonOwner(h)) {
      showOwner(h);
      return;
    }
    lastHealth = h;
    drawBanner(h);
    window.dispatchEvent(new CustomEvent('health', { detail: h }));
  }
  if (api.can.health) {
    pollHealth();
    healthTimer = setInterval(() => { if (!document.hidden && !ownerShown) pollHealth(); }, HEALTH_EVERY);
    document.addEventListener('visibilitychange', () => { if (!document.hidden && !ownerShown) pollHealth(); });
  }
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && api.can.account && api.account) refreshAccount();
  });

  return { router, updater, stop() { clearInterval(healthTimer); clearInterval(ownerTimer); clearTimeout(accountTimer); updater?.stop(); router.stop(); } };
}

// The overlay for an expired session; shown once and left up.
let sessionShown = false;
export function showSessionLost() {
  if (sessionShown) return;
  sessionShown = true;
  const box = el('div', { className: 'session-lost', role: 'alert' }, el('div', { className: 'owner-card' }, [
    el('h1', {}, t('session.lost.title')),
    el('p', {}, t('session.lost.text')),
  ]));
  document.body.append(box);
  modalLayer(box, { restoreFocus: false });
  focusHeading(box);
}

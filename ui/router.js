// Hash router. parseHash is pure; createRouter touches the DOM only when
// it is called.

// Screen id → parent path used by Back.
export const PARENTS = {
  cameras: null,
  camera: '/cameras',
  add: '/cameras',
  manual: '/add',
  status: '/cameras',
  account: '/cameras',
  subscription: '/cameras',
  events: '/cameras',
  clipstore: '/events',
};

const FIXED = {
  '/cameras': 'cameras',
  '/add': 'add',
  '/add/manual': 'manual',
  '/status': 'status',
  '/account': 'account',
  '/subscription': 'subscription',
  '/events': 'events',
  '/events/storage': 'clipstore',
};

function decodeSegment(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
}

// parseHash('#/camera/cam-1?x=1') → {id, params, query, path, parent}, or null
// for a hash that must be replaced by the cameras screen. `isRegistered(id,
// route)` tells whether the front end serves the screen.
export function parseHash(hash, isRegistered = () => true) {
  let h = String(hash || '');
  if (h.startsWith('#')) h = h.slice(1);
  const qi = h.indexOf('?');
  const path = qi >= 0 ? h.slice(0, qi) : h;
  const query = new URLSearchParams(qi >= 0 ? h.slice(qi + 1) : '');
  if (!path.startsWith('/')) return null;
  let route = null;
  if (Object.prototype.hasOwnProperty.call(FIXED, path)) {
    route = { id: FIXED[path], params: {} };
  } else {
    const seg = path.slice(1).split('/');
    if (seg.length === 2 && (seg[0] === 'camera' || seg[0] === 'watch') && seg[1] !== '') {
      const v = decodeSegment(seg[1]);
      if (v === null || v === '') return null;
      route = seg[0] === 'camera'
        ? { id: 'camera', params: { name: v } }
        : { id: 'camera', params: { id: v, remote: true } };
    }
  }
  if (!route) return null;
  route.query = query;
  route.path = path;
  route.parent = PARENTS[route.id];
  if (!isRegistered(route.id, route)) return null;
  return route;
}

export function cameraPath(name) {
  return '/camera/' + encodeURIComponent(name);
}

// The router owns at most one mounted screen.
export function createRouter({ view, screens, context, guard, onRoute, onMountError, doc = document, win = window }) {
  let current = null; // {route, screen, container}
  let prevPath = null;
  let seq = 0;
  const isRegistered = (id, route) => {
    if (!screens[id]) return false;
    return screens[id].accepts ? screens[id].accepts(route) : true;
  };

  function replaceHash(path) {
    win.location.replace('#' + path);
  }

  function destroyCurrent() {
    if (!current) return;
    try {
      current.screen?.destroy?.();
    } catch { /* a failing destroy must not block the next screen */ }
    current = null;
  }

  async function show() {
    const route = parseHash(win.location.hash, isRegistered);
    if (!route) {
      if (win.location.hash !== '#/cameras' && screens.cameras) replaceHash('/cameras');
      return;
    }
    if (guard) {
      const to = guard(route);
      if (to && to !== route.path) {
        replaceHash(to);
        return;
      }
    }
    const my = ++seq;
    const lastPath = current ? current.route.path : prevPath;
    destroyCurrent();
    prevPath = lastPath;
    doc.body.dataset.route = route.id;
    const container = doc.createElement('div');
    container.className = 'screen screen-' + route.id;
    view.replaceChildren(container);
    const entry = { route, screen: null, container };
    current = entry;
    onRoute?.(route);
    const ctx = context(route, {
      navigate: (p) => { win.location.hash = '#' + p; },
      replace: (p) => replaceHash(p),
      back: () => back(route),
    });
    // The heading takes the focus as soon as the screen has drawn it (most
    // screens draw it before their first request), and again after the
    // mount unless the user has moved into the screen meanwhile.
    const focusHead = () => {
      const h = container.querySelector('h1, h2');
      if (!h) return;
      h.tabIndex = -1;
      try { h.focus({ preventScroll: true }); } catch { /* ignore */ }
    };
    try {
      const pending = screens[route.id].mount(container, ctx);
      if (container.isConnected) focusHead();
      const screen = await pending;
      if (my !== seq || current !== entry) {
        try { screen?.destroy?.(); } catch { /* ignore */ }
        return;
      }
      entry.screen = screen;
    } catch (e) {
      if (my === seq) onMountError?.(e);
      return;
    }
    const a = doc.activeElement;
    if (!a || a === doc.body || !container.contains(a)) focusHead();
  }

  function back(route) {
    const r = route || current?.route;
    const parent = (r && r.parent) || '/cameras';
    if (prevPath === parent && win.history.length > 1) win.history.back();
    else replaceHash(parent);
  }

  const onHash = () => { show(); };
  return {
    start() {
      win.addEventListener('hashchange', onHash);
      show();
    },
    stop() {
      win.removeEventListener('hashchange', onHash);
      destroyCurrent();
    },
    recheck: () => show(),
    remount: () => show(),
    current: () => current?.route || null,
    back: () => back(),
    isRegistered,
  };
}

// Small DOM helpers. Text is always set as text; setIcon is the only writer
// of markup, and only from the fixed table below.
import { t } from './i18n/index.js';

// el('button', {className: 'x', onclick}, ['text', child])
export function el(tag, props, children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') node.textContent = String(v);
      else if (k === 'className') node.className = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k === 'style' && typeof v === 'object') Object.assign(node.style, v);
      else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else if (k in node && typeof v !== 'string') node[k] = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(node, children);
  return node;
}

// A dictionary text as children, with nodes in place of the named placeholders:
// textWith(t('account.consent'), { terms: button, privacy: button }).
export function textWith(text, nodes) {
  const s = String(text);
  const out = [];
  let at = 0;
  for (const m of s.matchAll(/\{([A-Za-z0-9_]+)\}/g)) {
    if (!Object.hasOwn(nodes, m[1])) continue;
    out.push(s.slice(at, m.index), nodes[m[1]]);
    at = m.index + m[0].length;
  }
  out.push(s.slice(at));
  return out.filter((x) => x !== '');
}

function append(node, children) {
  if (children === undefined || children === null || children === false) return;
  if (Array.isArray(children)) {
    for (const c of children) append(node, c);
    return;
  }
  node.append(children instanceof Node ? children : document.createTextNode(String(children)));
}

// 24 × 24 icon paths.
const ICONS = {
  volOff: 'M4 9v6h4l5 4V5L8 9H4zm12.6 3 2.7-2.7-1.4-1.4-2.7 2.7-2.7-2.7-1.4 1.4 2.7 2.7-2.7 2.7 1.4 1.4 2.7-2.7 2.7 2.7 1.4-1.4z',
  volOn: 'M4 9v6h4l5 4V5L8 9H4zm11.5 3a4.5 4.5 0 0 0-2.5-4v8a4.5 4.5 0 0 0 2.5-4zM13 3.2v2.1a7 7 0 0 1 0 13.4v2.1a9 9 0 0 0 0-17.6z',
  expand: 'M4 4h6v2H6v4H4V4zm10 0h6v6h-2V6h-4V4zM4 14h2v4h4v2H4v-6zm14 0h2v6h-6v-2h4v-4z',
  compress: 'M8 4h2v6H4V8h4V4zm6 0h2v4h4v2h-6V4zM4 14h6v6H8v-4H4v-2zm10 0h6v2h-4v4h-2v-6z',
  camera: 'M4 7h3l2-2h6l2 2h3a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1zm8 3a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7z',
  trash: 'M9 3h6l1 2h4v2H4V5h4l1-2zM6 8h12l-1 13H7L6 8zm4 3v7h1.5v-7H10zm2.5 0v7H14v-7h-1.5z',
  noSignal: 'M2.1 3.5 3.5 2.1l18.4 18.4-1.4 1.4-3.2-3.2A9.9 9.9 0 0 1 12 20a10 10 0 0 1-7.1-2.9l1.4-1.4A8 8 0 0 0 15.7 17l-2.2-2.2a3.5 3.5 0 0 1-4.4-.9l1.5-1.3L2.1 3.5zM12 4a10 10 0 0 1 7.1 2.9l-1.4 1.4A8 8 0 0 0 9.4 6.4L7.9 4.9A9.9 9.9 0 0 1 12 4z',
  grid: 'M4 4h7v7H4V4zm9 0h7v7h-7V4zM4 13h7v7H4v-7zm9 0h7v7h-7v-7z',
  plus: 'M11 4h2v7h7v2h-7v7h-2v-7H4v-2h7V4z',
  pulse: 'M3 12h4l2-6 4 12 2-6h6v2h-4.6L13 20 9 8l-.6 2H3v2z',
  back: 'M20 11H7.8l5.6-5.6L12 4l-8 8 8 8 1.4-1.4L7.8 13H20v-2z',
  globe: 'M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm6.9 6h-3a15.6 15.6 0 0 0-1.3-3.9A8 8 0 0 1 18.9 8zM12 4c.8 1.2 1.5 2.5 1.9 4h-3.8c.4-1.5 1.1-2.8 1.9-4zM4.3 14a8 8 0 0 1 0-4h3.4a16.5 16.5 0 0 0 0 4H4.3zm.8 2h3a15.6 15.6 0 0 0 1.3 3.9A8 8 0 0 1 5.1 16zm3-8h-3a8 8 0 0 1 4.3-3.9A15.6 15.6 0 0 0 8.1 8zM12 20c-.8-1.2-1.5-2.5-1.9-4h3.8c-.4 1.5-1.1 2.8-1.9 4zm2.3-6H9.7a14.7 14.7 0 0 1 0-4h4.6a14.7 14.7 0 0 1 0 4zm.3 5.9c.6-1.2 1-2.5 1.3-3.9h3a8 8 0 0 1-4.3 3.9zM16.3 14a16.5 16.5 0 0 0 0-4h3.4a8 8 0 0 1 0 4h-3.4z',
  detect: 'M3 3h6v2H5v4H3V3zm12 0h6v6h-2V5h-4V3zM3 15h2v4h4v2H3v-6zm16 0h2v6h-6v-2h4v-4zM12 8a4 4 0 1 1 0 8 4 4 0 0 1 0-8z',
  account: 'M12 4a4 4 0 1 1 0 8 4 4 0 0 1 0-8zm0 10c4.4 0 8 1.8 8 4v2H4v-2c0-2.2 3.6-4 8-4z',
  home: 'M12 3 2 12h3v8h5v-6h4v6h5v-8h3L12 3z',
  card: 'M3 5h18a1 1 0 0 1 1 1v12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1zm1 3v2h16V8H4zm0 5v4h16v-4H4z',
  events: 'M7 2h2v2h6V2h2v2h3a1 1 0 0 1 1 1v15a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1h3V2zM5 9v10h14V9H5zm2 2h4v4H7v-4z',
};

export function setIcon(node, name) {
  const d = ICONS[name];
  if (!d) {
    node.replaceChildren();
    return node;
  }
  node.innerHTML = '<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path fill="currentColor" d="' + d + '"/></svg>';
  return node;
}

export function icon(name, className = 'icon') {
  return setIcon(el('span', { className }), name);
}

// Toasts: at most three; an error stays longer. Nothing shows while the
// owner screen is up. Every toast of the interface goes through here.
export function createToaster(region, isBlocked = () => false) {
  return function toast(text, isError = false) {
    if (!region || isBlocked() || !text) return;
    const node = el('div', { className: 'toast' + (isError ? ' toast-error' : ''), role: isError ? 'alert' : undefined }, text);
    region.append(node);
    while (region.children.length > 3) region.firstElementChild.remove();
    setTimeout(() => node.remove(), isError ? 7000 : 4000);
  };
}

// Modal layers: while one is up, everything else on the page is inert (the
// toast region excepted, so that toasts stay visible and are announced),
// Tab and Shift+Tab cycle inside it, and closing it gives the focus back to
// what had it before. Layers stack: a confirmation over a dialog.
const layers = [];
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((n) => !n.closest('[hidden], [inert]') && n.getClientRects().length > 0);
}

function applyInert() {
  const top = layers[layers.length - 1];
  for (const child of document.body.children) {
    if (child.id === 'toasts' || child.tagName === 'SCRIPT') continue;
    const keep = top ? child === top.root : true;
    if (keep) {
      if (child.__krvInert) { child.inert = false; delete child.__krvInert; }
    } else if (!child.inert) {
      child.inert = true;
      child.__krvInert = true;
    }
  }
}

function onLayerKey(e) {
  const top = layers[layers.length - 1];
  if (!top) return;
  if (e.key === 'Escape' && top.onEscape) {
    e.preventDefault();
    e.stopPropagation();
    top.onEscape();
    return;
  }
  if (e.key !== 'Tab') return;
  const list = focusables(top.root);
  if (!list.length) { e.preventDefault(); return; }
  const a = document.activeElement;
  const inside = top.root.contains(a);
  const i = list.indexOf(a);
  if (e.shiftKey ? (!inside || i <= 0) : (!inside || i === list.length - 1)) {
    e.preventDefault();
    (e.shiftKey ? list[list.length - 1] : list[0]).focus();
  }
}

// modalLayer(root, {onEscape}) → release(); root must already be in the body.
export function modalLayer(root, { onEscape, restoreFocus = true } = {}) {
  const prev = document.activeElement;
  const layer = { root, onEscape };
  if (!layers.length) document.addEventListener('keydown', onLayerKey, true);
  layers.push(layer);
  applyInert();
  let released = false;
  return function release() {
    if (released) return;
    released = true;
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
    if (!layers.length) document.removeEventListener('keydown', onLayerKey, true);
    applyInert();
    if (restoreFocus && prev && prev.isConnected && prev !== document.body) {
      try { prev.focus({ preventScroll: true }); } catch { /* ignore */ }
    }
  };
}

// Focus a screen's heading (made focusable for that) without scrolling.
export function focusHeading(root) {
  const h = root?.querySelector?.('h1, h2');
  if (!h) return false;
  h.tabIndex = -1;
  try { h.focus({ preventScroll: true }); } catch { /* ignore */ }
  return document.activeElement === h;
}

let dlgSeq = 0;
const nextId = (p) => p + '-' + (++dlgSeq);

// A modal question; resolves true only for OK. Cancel has the focus; Esc
// answers false.
export function confirmDialog(text, okLabel, okClass = 'danger') {
  return new Promise((resolve) => {
    let done = false;
    let release = null;
    const finish = (v) => {
      if (done) return;
      done = true;
      back.remove();
      release?.();
      resolve(v);
    };
    const cancel = el('button', { type: 'button', className: 'btn', onclick: () => finish(false) }, t('common.cancel'));
    const ok = el('button', { type: 'button', className: 'btn ' + (okClass || ''), onclick: () => finish(true) }, okLabel || t('common.delete'));
    const msg = el('p', { className: 'dialog-text', id: nextId('dlg-text') }, text);
    const box = el('div', { className: 'dialog', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': msg.id }, [
      msg, el('div', { className: 'dialog-actions' }, [cancel, ok]),
    ]);
    const back = el('div', { className: 'dialog-back' }, box);
    document.body.append(back);
    release = modalLayer(back, { onEscape: () => finish(false) });
    cancel.focus();
  });
}

// A modal dialog holding arbitrary content; returns {box, close}.
export function openDialog(title, content, { onClose, className = '' } = {}) {
  let closed = false;
  let release = null;
  const close = () => {
    if (closed) return;
    closed = true;
    back.remove();
    release?.();
    onClose?.();
  };
  const heading = el('h2', { className: 'dialog-title', id: nextId('dlg-title') }, title);
  const box = el('div', { className: 'dialog ' + className, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': heading.id }, [heading, content]);
  const back = el('div', { className: 'dialog-back' }, box);
  document.body.append(back);
  release = modalLayer(back, { onEscape: close });
  heading.tabIndex = -1;
  heading.focus({ preventScroll: true });
  return { box, close };
}

export function dialogOpen() {
  return document.querySelector('.dialog-back') !== null;
}

// Sleep that an abort signal ends early (resolves false when aborted).
export function wait(ms, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve(false);
    const id = setTimeout(() => { signal?.removeEventListener('abort', onAbort); resolve(true); }, ms);
    const onAbort = () => { clearTimeout(id); resolve(false); };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

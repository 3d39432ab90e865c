// Cameras screen: tiles of all own cameras with lazy live players and the
// fit-to-screen layout.
import { el, icon } from '../dom.js';
import { t } from '../i18n/index.js';
import { cameraPath } from '../router.js';
import { createPlayer } from '../player.js';
import { fitColumns } from '../fit.js';

export const POLL_MS = 5000;
export const LAZY_MARGIN = 200;
export const LEAVE_MS = 5000;
const GAP = 12;

const collator = new Intl.Collator('ru', { sensitivity: 'base', numeric: true });
export function sortCameras(list) {
  return [...list].sort((a, b) => collator.compare(a.label || a.name, b.label || b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

export function tileTitle(c) {
  return (c.label || c.name) + ' — ' + c.ip + ':' + c.port + (c.path || '');
}

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    const ac = new AbortController();
    const tiles = new Map(); // key → tile
    let list = null;
    let firstError = '';
    let pollTimer = null;
    let fitTimer = null;
    let inviteShown = false;

    const head = el('div', { className: 'screen-head' }, [el('h1', {}, t('cameras.title'))]);
    const body = el('div', { className: 'cameras-body' });
    const inviteBox = el('div', { className: 'invite-slot' });
    container.append(head, body, inviteBox);

    const io = new IntersectionObserver(onIntersect, { rootMargin: LAZY_MARGIN + 'px 0px' });

    function makeTile(c) {
      const pause = el('div', { className: 'tile-pause' }, [el('span', { className: 'tile-pause-label' }, c.label || c.name), el('span', { className: 'muted' }, t('tile.pause'))]);
      const cap = el('span', { className: 'tile-label' }, c.label || c.name);
      const slot = el('div', { className: 'tile-stage' }, pause);
      const a = el('a', { className: 'tile', href: '#' + cameraPath(c.name), title: tileTitle(c), dataset: { camera: c.name } }, [slot, el('div', { className: 'tile-caption' }, cap)]);
      const tile = { key: 'o:' + c.name, camera: c, anchor: a, pause, slot, cap, player: null, leaveTimer: null, visible: false };
      a.__tile = tile;
      io.observe(a);
      return tile;
    }

    function startPlayer(tile) {
      if (tile.player || ac.signal.aborted) return;
      tile.player = createPlayer(tile.camera, api, { mode: 'tile', toast: ctx.toast, signal: ac.signal });
      tile.slot.replaceChildren(tile.player.element);
    }
    function stopPlayer(tile) {
      if (!tile.player) return;
      tile.player.destroy();
      tile.player = null;
      tile.slot.replaceChildren(tile.pause);
    }

    function onIntersect(entries) {
      for (const e of entries) {
        const tile = e.target.__tile;
        if (!tile) continue;
        tile.visible = e.isIntersecting;
        if (e.isIntersecting) {
          if (tile.leaveTimer) { clearTimeout(tile.leaveTimer); tile.leaveTimer = null; }
          startPlayer(tile);
        } else if (tile.player && !tile.leaveTimer) {
          tile.leaveTimer = setTimeout(() => { tile.leaveTimer = null; if (!tile.visible) stopPlayer(tile); }, LEAVE_MS);
        }
      }
    }

    function dropTile(tile) {
      io.unobserve(tile.anchor);
      if (tile.leaveTimer) clearTimeout(tile.leaveTimer);
      stopPlayer(tile);
      tile.anchor.remove();
    }

    let grid = null;
    function render() {
      if (list === null) {
        body.replaceChildren(firstError
          ? el('div', { className: 'empty' }, [el('p', { className: 'form-error' }, firstError), el('button', { type: 'button', className: 'btn', onclick: () => { firstError = ''; render(); load(); } }, t('common.retry'))])
          : el('p', { className: 'muted' }, t('common.loading')));
        return;
      }
      const sorted = sortCameras(list);
      const keys = new Set(sorted.map((c) => 'o:' + c.name));
      for (const [k, tile] of tiles) {
        if (!keys.has(k)) { dropTile(tile); tiles.delete(k); }
      }
      if (!sorted.length) {
        grid = null;
        body.replaceChildren(el('div', { className: 'empty' }, [
          el('p', {}, ctx.mode === 'web' ? t('cameras.emptyWeb') : t('cameras.empty')),
          ctx.mode === 'web' ? null : el('div', { className: 'empty-actions' }, [
            api.can.scan ? el('a', { className: 'btn primary', href: '#/add' }, [icon('plus'), t('cameras.find')]) : null,
            el('a', { className: 'btn', href: '#/add/manual' }, t('add.manual')),
          ]),
        ]));
        updateInvite();
        return;
      }
      if (!grid || !grid.isConnected) {
        grid = el('div', { className: 'grid' });
        body.replaceChildren(grid);
      }
      const order = [];
      let changed = false;
      for (const c of sorted) {
        const k = 'o:' + c.name;
        let tile = tiles.get(k);
        if (!tile) {
          tile = makeTile(c);
          tiles.set(k, tile);
          changed = true;
        } else {
          const old = tile.camera;
          tile.camera = c;
          if (tile.cap.textContent !== (c.label || c.name)) tile.cap.textContent = c.label || c.name;
          tile.anchor.title = tileTitle(c);
          tile.pause.firstChild.textContent = c.label || c.name;
          // A changed stream needs a new player; a new label does not.
          if (old.ip !== c.ip || old.port !== c.port || old.path !== c.path || old.has_sub !== c.has_sub || old.sub_path !== c.sub_path) {
            if (tile.player) { stopPlayer(tile); if (tile.visible) startPlayer(tile); }
          }
        }
        order.push(tile.anchor);
      }
      const cur = [...grid.children];
      if (changed || cur.length !== order.length || cur.some((n, i) => n !== order[i])) {
        grid.replaceChildren(...order);
        changed = true;
      }
      updateInvite();
      if (changed) scheduleFit();
    }

    function fit() {
      if (!grid || !grid.isConnected) return;
      const n = grid.children.length;
      const w = grid.clientWidth;
      const top = grid.getBoundingClientRect().top;
      const pad = parseFloat(getComputedStyle(container).paddingBottom) || 0;
      const h = window.innerHeight - top - pad - inviteBox.offsetHeight - 8;
      const min = parseFloat(getComputedStyle(grid).getPropertyValue('--tile-min')) || 260;
      const f = fitColumns(n, w, h, GAP, min);
      if (!f) {
        grid.classList.remove('fit');
        grid.style.gridTemplateColumns = '';
        return;
      }
      grid.classList.add('fit');
      grid.style.gridTemplateColumns = `repeat(${f.cols}, ${f.width}px)`;
    }
    function scheduleFit() {
      clearTimeout(fitTimer);
      fitTimer = setTimeout(fit, 30);
    }

    function updateInvite() {
      const own = list && list.length > 0;
      const show = own && ctx.track && ctx.invite?.visible();
      if (!show) { inviteBox.replaceChildren(); return; }
      if (inviteBox.firstChild) return;
      if (!inviteShown) { inviteShown = true; ctx.track('invite_login', 'shown', 'after_video', { once: true }); }
      inviteBox.replaceChildren(el('div', { className: 'invite-card' }, [
        el('h2', {}, t('invite.title')),
        el('p', {}, t('invite.text')),
        el('div', { className: 'form-actions' }, [
          el('button', { type: 'button', className: 'btn primary', onclick: () => { ctx.track('invite_login', 'clicked', 'after_video'); ctx.navigate('/subscription'); } }, t('invite.go')),
          el('button', { type: 'button', className: 'btn', onclick: () => { ctx.invite.dismiss(); ctx.track('invite_login', 'dismissed', 'after_video'); updateInvite(); } }, t('invite.later')),
        ]),
      ]));
      scheduleFit();
    }

    async function load() {
      try {
        const l = await api.listCameras({ signal: ac.signal, timeout: 10000 });
        if (ac.signal.aborted) return;
        list = l;
        render();
      } catch (e) {
        if (ac.signal.aborted) return;
        if (list === null) { firstError = e?.message || t('cameras.loadFailed'); render(); }
      }
    }
    function arm() {
      clearTimeout(pollTimer);
      pollTimer = setTimeout(async () => {
        if (!document.hidden) await load();
        if (!ac.signal.aborted) arm();
      }, POLL_MS);
    }
    const onVis = () => { if (!document.hidden) load(); };
    const onResize = () => scheduleFit();
    document.addEventListener('visibilitychange', onVis);
    window.addEventListener('resize', onResize);
    window.addEventListener('health', onResize);
    window.addEventListener('invite', updateInvite);
    render();
    await load();
    arm();
    return {
      destroy() {
        ac.abort();
        clearTimeout(pollTimer);
        clearTimeout(fitTimer);
        document.removeEventListener('visibilitychange', onVis);
        window.removeEventListener('resize', onResize);
        window.removeEventListener('health', onResize);
        window.removeEventListener('invite', updateInvite);
        for (const tile of tiles.values()) dropTile(tile);
        tiles.clear();
        io.disconnect();
      },
    };
  },
};

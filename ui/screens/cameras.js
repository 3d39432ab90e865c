// Cameras screen: tiles of all own cameras with lazy live players and the
// fit-to-screen layout.
import { el, icon } from '../dom.js';
import { t } from '../i18n/index.js';
import { cameraPath } from '../router.js';
import { createPlayer } from '../player.js';
import { fitColumns } from '../fit.js';
import { buildLocations, buildSections, locationCount, pruneSelection, toggleSelection, selectionLabel, remoteOnline, ruCollator } from './locations.js';

export const POLL_MS = 5000;
export const HOMES_MS = 30000;
export const LAZY_MARGIN = 200;
export const LEAVE_MS = 5000;
const GAP = 12;

export function sortCameras(list) {
  const collator = ruCollator({ numeric: true });
  return [...list].sort((a, b) => collator.compare(a.label || a.name, b.label || b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

export function tileTitle(c) {
  return (c.label || c.name) + ' — ' + c.ip + ':' + c.port + (c.path || '');
}

// The chosen locations live as long as the page.
let selection = new Set();

export const screen = {
  async mount(container, ctx) {
    const { api } = ctx;
    const ac = new AbortController();
    const tiles = new Map(); // key → tile
    let list = null;
    let firstError = '';
    let pollTimer = null;
    let homesTimer = null;
    let fitTimer = null;
    let inviteShown = false;
    let sites = null; // the account's homes, null while unknown
    let lastRemote = Boolean(api.can.remote);
    let lastSiteName = ctx.getAccount?.()?.site_name || '';

    const filterBox = el('div', { className: 'loc-filter-slot' });
    const head = el('div', { className: 'screen-head' }, [el('h1', {}, t('cameras.title')), filterBox]);
    const body = el('div', { className: 'cameras-body' });
    const inviteBox = el('div', { className: 'invite-slot' });
    container.append(head, body, inviteBox);

    const io = new IntersectionObserver(onIntersect, { rootMargin: LAZY_MARGIN + 'px 0px' });

    function makeTile(key, kind, c) {
      const label = c.label || c.name || c.id;
      const pause = el('div', { className: 'tile-pause' }, [el('span', { className: 'tile-pause-label' }, label), el('span', { className: 'muted' }, t('tile.pause'))]);
      const cap = el('span', { className: 'tile-label' }, label);
      const meta = el('span', { className: 'tile-meta muted' });
      const slot = el('div', { className: 'tile-stage' }, pause);
      const href = kind === 'own' ? '#' + cameraPath(c.name) : '#/watch/' + encodeURIComponent(c.id);
      const a = el('a', { className: 'tile', href, dataset: kind === 'own' ? { camera: c.name } : { remote: c.id } }, [slot, el('div', { className: 'tile-caption' }, [cap, meta])]);
      const tile = { key, kind, camera: c, anchor: a, pause, slot, cap, meta, player: null, leaveTimer: null, visible: false };
      a.__tile = tile;
      updateTile(tile, c, true);
      io.observe(a);
      return tile;
    }

    const canPlay = (tile) => tile.kind === 'own' || (remoteOnline(tile.camera) && ctx.cloud);

    function updateTile(tile, c, fresh) {
      const old = tile.camera;
      tile.camera = c;
      const label = c.label || c.name || c.id;
      if (tile.cap.textContent !== label) tile.cap.textContent = label;
      tile.pause.firstChild.textContent = label;
      if (tile.kind === 'own') {
        tile.anchor.title = tileTitle(c);
        // A changed stream needs a new player; a new label does not.
        if (!fresh && (old.ip !== c.ip || old.port !== c.port || old.path !== c.path || old.has_sub !== c.has_sub || old.sub_path !== c.sub_path) && tile.player) {
          stopPlayer(tile);
          if (tile.visible) startPlayer(tile);
        }
      } else {
        const online = remoteOnline(c);
        tile.meta.textContent = [c.siteName, c.hostName].filter(Boolean).join(' · ') + ' · ' + t(online ? 'cameras.online' : 'cameras.offline');
        tile.anchor.title = label + ' — ' + [c.siteName, c.hostName].filter(Boolean).join(' · ');
        if (!online && tile.player) stopPlayer(tile);
        else if (online && !tile.player && tile.visible) startPlayer(tile);
      }
    }

    function startPlayer(tile) {
      if (tile.player || ac.signal.aborted || !canPlay(tile)) return;
      tile.player = tile.kind === 'own'
        ? createPlayer(tile.camera, api, { mode: 'tile', toast: ctx.toast, signal: ac.signal })
        : createPlayer(tile.camera, ctx.cloud, { mode: 'tile', toast: ctx.toast, signal: ac.signal, remote: true, source: ctx.cloud.streamSource({ ...tile.camera, name: tile.camera.id }, 'sub') });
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

    function locations() {
      if (!api.can.remote || !Array.isArray(sites)) return [];
      return buildLocations(sites, { siteName: ctx.getAccount?.()?.site_name || '', selfName: t('cameras.self'), web: ctx.mode === 'web' });
    }

    function renderFilter(locs) {
      if (!locs.length) { filterBox.replaceChildren(); return; }
      selection = pruneSelection(selection, locs);
      const own = list ? list.length : 0;
      const pick = (key) => { selection = toggleSelection(selection, key); render(); };
      const entry = (key, text, checked) => el('label', { className: 'loc-entry' }, [
        el('input', { type: 'checkbox', checked, onchange: (e) => { if (key === 'all' && !e.target.checked) { e.target.checked = true; return; } pick(key); } }),
        el('span', {}, text),
      ]);
      const wasOpen = filterBox.querySelector('details')?.open;
      filterBox.replaceChildren(el('details', { className: 'loc-filter', open: wasOpen }, [
        el('summary', { className: 'btn', 'aria-label': t('cameras.filterLabel') }, selectionLabel(selection, locs, t)),
        el('div', { className: 'loc-menu' }, [
          entry('all', t('cameras.all'), selection.size === 0),
          ...locs.map((l) => entry(l.key, t('cameras.chipSite', { name: l.name, n: locationCount(l, own) }), selection.has(l.key))),
        ]),
      ]));
    }

    let grids = [];
    let shape = '';
    function render() {
      if (list === null) {
        body.replaceChildren(firstError
          ? el('div', { className: 'empty' }, [el('p', { className: 'form-error' }, firstError), el('button', { type: 'button', className: 'btn', onclick: () => { firstError = ''; render(); load(); } }, t('common.retry'))])
          : el('p', { className: 'muted' }, t('common.loading')));
        shape = '';
        return;
      }
      const locs = locations();
      renderFilter(locs);
      const sections = buildSections(locs, selection, list);
      const keys = new Set();
      for (const s of sections) for (const i of s.items) keys.add((i.kind === 'own' ? 'o:' : 'r:') + (i.kind === 'own' ? i.camera.name : i.camera.id));
      for (const [k, tile] of tiles) {
        if (!keys.has(k)) { dropTile(tile); tiles.delete(k); }
      }
      const total = sections.reduce((n, s) => n + s.items.length, 0);
      if (!total) {
        grids = [];
        shape = '';
        if (locs.length && selection.size === 1) body.replaceChildren(el('div', { className: 'empty' }, el('p', {}, t('cameras.siteEmpty'))));
        else body.replaceChildren(el('div', { className: 'empty' }, [
          el('p', {}, ctx.mode === 'web' ? t('cameras.emptyWeb') : t('cameras.empty')),
          ctx.mode === 'web' ? null : el('div', { className: 'empty-actions' }, [
            api.can.scan ? el('a', { className: 'btn primary', href: '#/add' }, [icon('plus'), t('cameras.find')]) : null,
            el('a', { className: 'btn', href: '#/add/manual' }, t('add.manual')),
          ]),
        ]));
        updateInvite();
        return;
      }
      // Sections are rebuilt only when their make-up changes; tiles move.
      const newShape = sections.map((s) => s.key + '|' + (s.title || '') + '|' + s.items.map((i) => (i.kind === 'own' ? 'o:' + i.camera.name : 'r:' + i.camera.id)).join(',')).join(';');
      for (const s of sections) {
        for (const i of s.items) {
          const k = (i.kind === 'own' ? 'o:' : 'r:') + (i.kind === 'own' ? i.camera.name : i.camera.id);
          const tile = tiles.get(k);
          if (tile) updateTile(tile, i.camera, false);
          else tiles.set(k, makeTile(k, i.kind, i.camera));
        }
      }
      if (newShape !== shape) {
        shape = newShape;
        grids = [];
        const nodes = sections.map((s) => {
          const grid = el('div', { className: 'grid' }, s.items.map((i) => tiles.get((i.kind === 'own' ? 'o:' : 'r:') + (i.kind === 'own' ? i.camera.name : i.camera.id)).anchor));
          grids.push(grid);
          return el('section', { className: 'cam-section' }, [s.title ? el('h2', { className: 'section-title' }, s.title) : null, grid]);
        });
        body.replaceChildren(...nodes);
        scheduleFit();
      }
      updateInvite();
    }

    function fit() {
      for (const g of grids) { g.classList.remove('fit'); g.style.gridTemplateColumns = ''; }
      if (grids.length !== 1) return;
      const grid = grids[0];
      if (!grid.isConnected) return;
      const n = grid.children.length;
      const w = grid.clientWidth;
      const top = grid.getBoundingClientRect().top + window.scrollY;
      // The free height ends at the bottom navigation on a phone (the view's
      // bottom padding covers it) and above the invitation card.
      const view = container.parentElement || container;
      const pad = parseFloat(getComputedStyle(view).paddingBottom) || 0;
      const nav = document.getElementById('nav');
      const navRect = nav?.getBoundingClientRect();
      const navTop = navRect && navRect.width >= window.innerWidth - 1 && navRect.top > window.innerHeight / 2 ? navRect.top : window.innerHeight;
      const bottom = Math.min(window.innerHeight - pad, navTop - 8);
      const h = bottom - top - inviteBox.offsetHeight;
      const min = parseFloat(getComputedStyle(grid).getPropertyValue('--tile-min')) || 260;
      const caption = grid.querySelector('.tile-caption')?.offsetHeight || 0;
      const f = fitColumns(n, w, h, GAP, min, caption);
      if (!f) return;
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
      if (!show) { if (inviteBox.firstChild) { inviteBox.replaceChildren(); scheduleFit(); } return; }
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

    // The first list of the page's first cameras screen is the one the shell asked for at the start.
    let startList = ctx.takeStartList?.() || null;
    async function load() {
      try {
        const from = startList;
        startList = null;
        const l = await (from || api.listCameras({ signal: ac.signal, timeout: 10000 }));
        if (ac.signal.aborted) return;
        list = l;
        render();
      } catch (e) {
        if (ac.signal.aborted) return;
        if (list === null) { firstError = e?.message || t('cameras.loadFailed'); render(); }
      }
    }
    async function loadHomes() {
      if (!api.can.remote || !ctx.cloud?.listSites) return;
      try {
        sites = await ctx.cloud.listSites({ signal: ac.signal, timeout: 10000 });
      } catch (e) {
        if (ac.signal.aborted) return;
        // In the desktop a failed read is never shown: a refusal or no list
        // yet drops the filter; a passing failure keeps the old list.
        if (e?.status === 403 || sites === null) sites = null;
      }
      if (!ac.signal.aborted) render();
    }
    function arm() {
      clearTimeout(pollTimer);
      pollTimer = setTimeout(async () => {
        if (!document.hidden) await load();
        if (!ac.signal.aborted) arm();
      }, POLL_MS);
    }
    function armHomes() {
      clearTimeout(homesTimer);
      homesTimer = setTimeout(async () => {
        if (!document.hidden && api.can.remote) await loadHomes();
        if (!ac.signal.aborted) armHomes();
      }, HOMES_MS);
    }
    const onVis = () => { if (!document.hidden) { load(); if (api.can.remote) loadHomes(); } };
    const onResize = () => scheduleFit();
    const onAccount = (e) => {
      const st = e.detail || {};
      const remote = Boolean(api.can.remote);
      const siteName = st.site_name || '';
      if (remote === lastRemote && siteName === lastSiteName) return;
      const appeared = remote && !lastRemote;
      lastRemote = remote;
      lastSiteName = siteName;
      if (!remote) { sites = null; render(); } else if (appeared) loadHomes();
      else render();
    };
    document.addEventListener('visibilitychange', onVis);
    window.addEventListener('resize', onResize);
    window.addEventListener('health', onResize);
    window.addEventListener('invite', updateInvite);
    window.addEventListener('account', onAccount);
    render();
    await Promise.all([load(), loadHomes()]);
    arm();
    armHomes();
    return {
      destroy() {
        ac.abort();
        clearTimeout(pollTimer);
        clearTimeout(homesTimer);
        clearTimeout(fitTimer);
        document.removeEventListener('visibilitychange', onVis);
        window.removeEventListener('resize', onResize);
        window.removeEventListener('health', onResize);
        window.removeEventListener('invite', updateInvite);
        window.removeEventListener('account', onAccount);
        for (const tile of tiles.values()) dropTile(tile);
        tiles.clear();
        io.disconnect();
      },
    };
  },
};

// Locations of the cameras screen: the account's homes with their remote
// cameras, and this computer's own cameras. Pure: no DOM.

// Collators are made on first use: the first one loads the collation data (about 10 ms of the
// main thread), which would otherwise sit in every page's start-up, before the live view's too.
const collators = new Map();
export function ruCollator({ numeric = false } = {}) {
  let c = collators.get(numeric);
  if (!c) {
    c = new Intl.Collator('ru', { sensitivity: 'base', numeric });
    collators.set(numeric, c);
  }
  return c;
}
const norm = (s) => String(s || '').trim().toLowerCase();

// sites: [{id, name, computers: [{id, name, online, cameras: [{id, label, status}]}]}]
// → [{key, name, own, remote: [{id, label, status, siteName, hostName, hostOnline}]}]
export function buildLocations(sites, { siteName = '', selfName = '', web = false } = {}) {
  const out = [];
  for (const s of Array.isArray(sites) ? sites : []) {
    const computers = Array.isArray(s.computers) ? s.computers : [];
    if (!computers.length) continue;
    const remote = [];
    for (const c of computers) {
      for (const cam of Array.isArray(c.cameras) ? c.cameras : []) {
        remote.push({ id: String(cam.id), label: cam.label || '', status: cam.status || '', siteName: s.name || '', hostName: c.name || '', hostOnline: c.online === true });
      }
    }
    if (web && !remote.length) continue;
    out.push({ key: 'site:' + s.id, name: s.name || '', own: false, remote });
  }
  if (!web) {
    const mine = out.find((l) => norm(l.name) === norm(siteName) && norm(siteName) !== '');
    if (mine) mine.own = true;
    else out.push({ key: 'own', name: siteName || selfName, own: true, remote: [] });
  }
  const byName = ruCollator();
  return out.sort((a, b) => byName.compare(a.name.trim(), b.name.trim()));
}

export const locationCount = (loc, ownCount) => loc.remote.length + (loc.own ? ownCount : 0);

// The selection: a set of keys; empty means all locations.
export function pruneSelection(sel, locations) {
  const keys = new Set(locations.map((l) => l.key));
  return new Set([...sel].filter((k) => keys.has(k)));
}

// Choosing "all" clears the set; choosing a location toggles it (clearing
// the last one means all again).
export function toggleSelection(sel, key) {
  if (key === 'all') return new Set();
  const next = new Set(sel);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

// The filter button: all, up to two names, else a count. `t` is the lookup.
export function selectionLabel(sel, locations, t) {
  const chosen = locations.filter((l) => sel.has(l.key));
  if (!chosen.length) return t('cameras.all');
  if (chosen.length <= 2) return chosen.map((l) => l.name).join(', ');
  return t('cameras.selected', { n: chosen.length });
}

// A remote camera plays only while its computer is online and it says so.
export const remoteOnline = (r) => r.hostOnline && r.status === 'online';

// Sections to show: [{key, title (null without heading), items: [{kind: 'own'|'remote', ...}]}]
export function buildSections(locations, sel, own) {
  if (!locations.length) return [{ key: 'own', title: null, items: sortItems(own.map((c) => ({ kind: 'own', camera: c }))) }];
  const shown = sel.size ? locations.filter((l) => sel.has(l.key)) : locations;
  const heading = shown.length > 1;
  return shown.map((l) => ({
    key: l.key,
    title: heading ? l.name : null,
    items: sortItems([
      ...(l.own ? own.map((c) => ({ kind: 'own', camera: c })) : []),
      ...l.remote.map((r) => ({ kind: 'remote', camera: r })),
    ]),
  }));
}

function sortItems(items) {
  const label = (i) => i.camera.label || i.camera.name || i.camera.id || '';
  const host = (i) => (i.kind === 'remote' ? i.camera.hostName : '');
  const id = (i) => (i.kind === 'remote' ? i.camera.id : i.camera.name);
  const byLabel = ruCollator({ numeric: true });
  return items.sort((a, b) => byLabel.compare(label(a), label(b)) || byLabel.compare(host(a), host(b)) || (id(a) < id(b) ? -1 : id(a) > id(b) ? 1 : 0));
}

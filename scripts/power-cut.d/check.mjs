// The power-cut run's verdict, from its record: each line "<ms> <boot> <kind> <rest>", the time
// it arrived outside the guest (or, for CUT, when qemu was killed), the boot it came from, and
// what the guest's API told (see guest.sh). Prints one "ok" or "FAIL" line per check and leaves
// with the number of failures.
//
//   node check.mjs RECORD
import fs from 'node:fs';

const MARGIN_MS = 2000;  // what was told this long before the cut must be there after it
const boots = new Map();
const bootOf = (k) => {
  if (!boots.has(k)) boots.set(k, { lists: [], cams: [], sets: [], checks: [], left: [], notes: [], info: [], cut: null, after: {}, busy: null, done: false });
  return boots.get(k);
};
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  const m = /^(\d+) (\d+) (\S+) ?(.*)$/.exec(line);
  if (!m) continue;
  const [, t, k, kind, rest] = m;
  const b = bootOf(Number(k));
  const json = () => { try { return JSON.parse(rest); } catch { return null; } };
  const at = Number(t);
  switch (kind) {
    case 'LIST': { const v = json(); if (v) b.lists.push({ at, events: v }); break; }
    case 'CAMS': { const v = json(); if (v) b.cams.push({ at, cams: v }); break; }
    case 'AFTER-LIST': b.after.list = json(); break;
    case 'AFTER-CAMS': b.after.cams = json(); break;
    case 'SETS': { const v = json(); if (v) b.sets.push({ at, sets: v }); break; }
    case 'AFTER-SETS': b.after.sets = json(); break;
    case 'CHECK': b.checks.push(rest); break;
    case 'NOTE': b.info.push(rest); break;
    case 'LEFT': { const [what, n, ...names] = rest.split(' ').filter(Boolean); b.left.push({ what, n: Number(n), names }); break; }
    case 'BUSY': b.busy = at; break;
    case 'DONE': b.done = true; break;
    case 'CUT': b.cut = at; break;
    case 'TIMEOUT': case 'RECORD-ERROR': b.notes.push(`${kind} ${rest}`); break;
    default: break;
  }
}

let fails = 0;
const ok = (text) => console.log(`ok   ${text}`);
const bad = (text) => { fails++; console.log(`FAIL ${text}`); };
const short = (ids, n = 6) => ids.slice(0, n).join(' ') + (ids.length > n ? ` … (${ids.length})` : '');
const ages = (xs) => xs.length ? `${(Math.min(...xs) / 1000).toFixed(1)}-${(Math.max(...xs) / 1000).toFixed(1)} s` : '-';
const total = { cuts: 0, lost: 0, lostReady: 0, swept: new Set(), left: { tmp: [], orphan: [], part: [] } };
const keys = [...boots.keys()].sort((a, b) => a - b);

for (const k of keys) {
  const b = boots.get(k);
  for (const n of b.notes) bad(`boot ${k}: ${n}`);
  for (const n of b.info) console.log(`     boot ${k}: ${n}`);
  for (const c of b.checks) {
    if (c.startsWith('ok')) console.log(`ok   boot ${k}: ${c.slice(2).trim()}`);
    else { fails++; console.log(`FAIL boot ${k}: ${c.replace(/^FAIL\s*/, '')}`); }
  }
  const dups = new Set();
  for (const l of [...b.lists, ...(b.after.list ? [{ events: b.after.list }] : [])]) {
    const seen = new Set();
    for (const [id] of l.events) { if (seen.has(id)) dups.add(id); seen.add(id); }
  }
  const listings = b.lists.length + (b.after.list ? 1 : 0);
  if (dups.size) bad(`boot ${k}: events listed twice: ${short([...dups])}`);
  else if (listings) ok(`boot ${k}: no event listed twice (${listings} listings)`);
  // Swept: a clip the boot before told (after its own start) that is "deleted" now.
  const before = new Set((boots.get(k - 1)?.after.list ?? []).map(([id]) => id));
  for (const [id, st] of b.after.list ?? []) if (st === 'deleted' && before.has(id)) total.swept.add(id);

  // What the cut before this boot left, against what the boot before told.
  const prev = boots.get(k - 1);
  if (prev && prev.cut !== null) {
    total.cuts++;
    const cut = prev.cut;
    const busyFor = prev.busy !== null ? ` (${((cut - prev.busy) / 1000).toFixed(1)} s after busy)` : '';
    const told = prev.lists.filter((l) => l.at <= cut - MARGIN_MS).at(-1);
    const after = b.after.list;
    if (!told) bad(`cut ${k - 1}${busyFor}: no event listing 2 s before the cut`);
    else if (!after) bad(`cut ${k - 1}: no event listing after it`);
    else {
      const now = new Map(after.map(([id, st]) => [id, st]));
      // When each event was first told, to say how old the lost ones were at the cut.
      const firstAt = new Map();
      const readyAt = new Map();
      for (const l of prev.lists) for (const [id, st] of l.events) {
        if (!firstAt.has(id)) firstAt.set(id, l.at);
        if (st === 'ready' && !readyAt.has(id)) readyAt.set(id, l.at);
      }
      const lost = told.events.filter(([id]) => !now.has(id)).map(([id]) => id);
      const lostReady = told.events.filter(([id, st]) => st === 'ready' && !now.has(id)).map(([id]) => id);
      total.lost += lost.length;
      total.lostReady += lostReady.length;
      if (lost.length) {
        bad(`cut ${k - 1}${busyFor}: ${lost.length} of ${told.events.length} events listed 2 s before the cut are not listed after it` +
          ` (first listed ${ages(lost.map((id) => cut - firstAt.get(id)))} before the cut; ${lostReady.length} with a clip told ready,` +
          ` ${ages(lostReady.map((id) => cut - readyAt.get(id)))} before): ${short(lost)}`);
      } else ok(`cut ${k - 1}${busyFor}: all ${told.events.length} events listed 2 s before the cut are listed after it`);
      // A clip of the boot that was cut is less than a day old after it (the clock moves 12 h a
      // boot): retention may take only the older ones.
      const older = new Set((prev.after.list ?? []).map(([id]) => id));
      const changed = told.events.filter(([id, st]) => st === 'ready' && now.has(id) && now.get(id) !== 'ready' &&
        !(older.has(id) && now.get(id) === 'deleted')).map(([id]) => `${id}:${now.get(id)}`);
      if (changed.length) bad(`cut ${k - 1}: ${changed.length} clips told ready 2 s before the cut are no longer ready: ${short(changed)}`);
      else ok(`cut ${k - 1}: every clip told ready 2 s before the cut is still ready (or swept by retention)`);
    }
    // Cameras: every camera told is there, with the label told then or one told after.
    const toldCams = prev.cams.filter((c) => c.at <= cut - MARGIN_MS).at(-1);
    const afterCams = b.after.cams;
    if (toldCams && afterCams) {
      const have = new Map(afterCams.map(([n, l]) => [n, l]));
      const later = prev.cams.filter((c) => c.at >= toldCams.at);
      const wrong = [];
      for (const [name, label] of toldCams.cams) {
        if (!have.has(name)) wrong.push(`${name} missing`);
        else if (!later.some((c) => c.cams.some(([n, l]) => n === name && l === have.get(name)))) wrong.push(`${name} label "${have.get(name)}" (told "${label}")`);
      }
      if (wrong.length) bad(`cut ${k - 1}: cameras: ${wrong.join(', ')}`);
      else ok(`cut ${k - 1}: the ${toldCams.cams.length} cameras told are there with their labels`);
    } else if (!afterCams) bad(`cut ${k - 1}: no camera list after it`);
    // Detection settings: each camera's mode and clip switch as told, the retention told then or later.
    const toldSets = prev.sets.filter((c) => c.at <= cut - MARGIN_MS).at(-1);
    const afterSets = b.after.sets;
    if (toldSets && afterSets) {
      const wrong = [];
      const later = prev.sets.filter((c) => c.at >= toldSets.at).map((c) => c.sets.retain_days);
      if (!later.includes(afterSets.retain_days)) wrong.push(`retain_days ${afterSets.retain_days} (told ${later.join(', ')})`);
      for (const c of toldSets.sets.cameras) {
        const a = afterSets.cameras.find(([n]) => n === c[0]);
        if (JSON.stringify(a) !== JSON.stringify(c)) wrong.push(`${c[0]}: ${JSON.stringify(a ?? null)} (told ${JSON.stringify(c)})`);
      }
      if (wrong.length) bad(`cut ${k - 1}: detection settings: ${wrong.join(', ')}`);
      else ok(`cut ${k - 1}: the detection settings told are there (retention ${afterSets.retain_days} d, ${toldSets.sets.cameras.length} cameras)`);
    } else if (toldSets && !afterSets) bad(`cut ${k - 1}: no detection settings after it`);
  }
  for (const l of b.left) {
    total.left[l.what]?.push(l.n);
    const what = { tmp: 'temporaries of atomic writes (.host-*.tmp, *.tmp) in the data folder', orphan: 'clip files that no event lists', part: 'unfinished clip files (.part)' }[l.what] ?? l.what;
    if (l.n) bad(`boot ${k}: ${l.n} ${what}: ${short(l.names)}`);
    else ok(`boot ${k}: no ${what}`);
  }
  if (k === keys.at(-1) && !b.done) bad(`boot ${k}: the last boot did not finish its checks`);
}
console.log(`summary: ${total.cuts} cuts, ${total.lost} events lost (${total.lostReady} with a clip told ready);` +
  ` left behind per boot: tmp ${total.left.tmp.join(' ') || '-'}, orphan clips ${total.left.orphan.join(' ') || '-'}, parts ${total.left.part.join(' ') || '-'}`);
if (total.cuts === 0) bad('no cut was checked');
// The guest's clock moves 12 h at every boot, so retention must have deleted clips by the fourth.
if (total.cuts >= 4) {
  if (total.swept.size) ok(`the retention sweep deleted ${total.swept.size} clips over the run`);
  else bad('the retention sweep deleted no clip over the run');
}
console.log(`failures: ${fails}`);
process.exit(Math.min(fails, 99));

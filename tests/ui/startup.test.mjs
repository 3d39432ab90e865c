// What loading the interface's modules costs before any screen runs: making a collator loads the
// collation data (about 10 ms of the main thread, before the live view's first picture too), so
// no module makes one when it is imported, only on its first sort.
import test from 'node:test';
import assert from 'node:assert/strict';

test('no collator is made on import, one per kind on the first sorts', async () => {
  const Real = Intl.Collator;
  const made = [];
  Intl.Collator = function Collator(...args) { made.push(args); return new Real(...args); };
  try {
    const cameras = await import('../../ui/screens/cameras.js');
    const locations = await import('../../ui/screens/locations.js');
    assert.deepEqual(made, []);
    const sorted = cameras.sortCameras([{ name: 'b', label: 'Сад 10' }, { name: 'a', label: 'сад 9' }, { name: 'c', label: 'Двор' }]);
    assert.deepEqual(sorted.map((c) => c.name), ['c', 'a', 'b']);
    const sites = [{ id: 2, name: 'Дача', computers: [{ id: 1, cameras: [{ id: 1 }] }] }, { id: 1, name: 'Город', computers: [{ id: 1, cameras: [{ id: 2 }] }] }];
    assert.deepEqual(locations.buildLocations(sites, { web: true }).map((l) => l.name), ['Город', 'Дача']);
    cameras.sortCameras([{ name: 'x' }, { name: 'y' }]);
    assert.equal(made.length, 2, JSON.stringify(made));
  } finally {
    Intl.Collator = Real;
  }
});

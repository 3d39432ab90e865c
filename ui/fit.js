// Fit-to-screen tile layout. Pure: no DOM.

// tileWidth for c columns of n tiles in width w, free height h, gap g. A
// tile is a 16:9 stage plus its caption (caption px high, under the stage).
export function tileWidth(n, c, w, h, g, minTile = 260, caption = 0) {
  const rows = Math.ceil(n / c);
  const cell = (w - (c - 1) * g) / c;
  const byHeight = ((h - (rows - 1) * g) / rows - caption) * 16 / 9;
  const half = (w - g) / 2;
  const cap = half >= minTile ? half : w;
  return Math.floor(Math.min(cell, byHeight, cap));
}

// fitColumns → {cols, width}, or null when the scrolling grid must be used.
export function fitColumns(n, w, h, g, minTile = 260, caption = 0) {
  if (!(n > 0) || !(w > 0) || !(h > 0)) return null;
  const widths = [];
  let best = -Infinity;
  for (let c = 1; c <= n; c++) {
    const tw = tileWidth(n, c, w, h, g, minTile, caption);
    widths.push(tw);
    if (tw > best) best = tw;
  }
  if (best < 240) return null;
  let cols = 1;
  for (let c = n; c >= 1; c--) {
    if (widths[c - 1] >= 0.9 * best) { cols = c; break; }
  }
  return { cols, width: widths[cols - 1] };
}

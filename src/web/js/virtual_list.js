// Which cards of a long list are in the page: the rows of the grid near the viewport, with
// spacers above and below that hold the height of the rows left out, so the page scrolls over
// the whole list. Rows are taken as one height, learnt from the rows drawn.
import { el } from './dom.js';

// Rows drawn above and below the viewport, so a quick scroll finds cards already there.
const SPARE_ROWS = 4;
// A card with its gap before the first rows are measured.
const FIRST_ROW_GUESS = 262;

export function createVirtualGrid(grid) {
  const top = el('div', 'grid-spacer');
  const bottom = el('div', 'grid-spacer');
  let rowPitch = FIRST_ROW_GUESS;
  let columns = 0;
  let gap = 0;

  function measureColumns() {
    const style = getComputedStyle(grid);
    columns = Math.max(1, style.gridTemplateColumns.split(' ').filter(Boolean).length);
    gap = parseFloat(style.rowGap) || 0;
  }

  function spacerHeight(node, rows) {
    // The spacer is a grid item too: its own gap stands for one of the rows' gaps.
    const height = rows > 0 ? `${Math.max(0, rows * rowPitch - gap)}px` : '0px';
    if (node.style.height !== height) node.style.height = height;
    const display = rows > 0 ? '' : 'none';
    if (node.style.display !== display) node.style.display = display;
  }

  return {
    spacers: { top, bottom },
    // Columns and gaps follow the window's width.
    resized() {
      columns = 0;
    },
    // The slice [from, to) of `count` cards near the viewport; sets the spacers to match.
    range(count) {
      if (!columns) measureColumns();
      const rows = Math.ceil(count / columns);
      const above = Math.max(0, -grid.getBoundingClientRect().top);
      const drawn = Math.ceil(window.innerHeight / rowPitch) + 2 * SPARE_ROWS;
      // Near the end as many rows as anywhere else: a shorter page would pull the scroll back.
      const firstRow = Math.max(0, Math.min(rows - drawn, Math.floor(above / rowPitch) - SPARE_ROWS));
      const lastRow = Math.min(rows, firstRow + drawn);
      spacerHeight(top, firstRow);
      spacerHeight(bottom, rows - lastRow);
      return { from: firstRow * columns, to: Math.min(count, lastRow * columns) };
    },
    // Learns the row height from the cards drawn (offsets, so a selected card's scale is left out).
    learn(nodes) {
      if (!columns || nodes.length <= columns) return;
      const first = nodes[0];
      const last = nodes[nodes.length - 1];
      const rows = Math.ceil(nodes.length / columns);
      const height = last.offsetTop + last.offsetHeight - first.offsetTop + gap;
      const pitch = height / rows;
      // Small differences are left alone: each change moves the cards under the reader's eyes.
      if (pitch > 0 && Math.abs(pitch - rowPitch) > rowPitch * 0.05) rowPitch = pitch;
    },
  };
}

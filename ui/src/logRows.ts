// Where each log line sits in the log area. Every visual row has the same height, so a line's
// place is the number of rows before it; a line takes one row, or more when it wraps. Rows are
// estimated from the line's length until the line has been drawn and measured.

/** Rows a line of this many characters takes at this many characters per row (0: unknown). */
export function estimateRows(length: number, columns: number): number {
  return columns > 0 && length > columns ? Math.ceil(length / columns) : 1;
}

/**
 * Rows per line with their running sums (a Fenwick tree), so finding a line's place and the
 * line at a place cost the logarithm of the number of lines, also while lines keep coming.
 */
export class RowIndex {
  private rows = new Int32Array(1024);
  private tree = new Int32Array(1025);
  private measured = new Uint8Array(1024);
  private count = 0;
  private total = 0;

  get length(): number {
    return this.count;
  }

  get totalRows(): number {
    return this.total;
  }

  isMeasured(line: number): boolean {
    return this.measured[line] === 1;
  }

  clear(): void {
    this.rows.fill(0, 0, this.count);
    this.tree.fill(0, 0, this.count + 1);
    this.measured.fill(0, 0, this.count);
    this.count = 0;
    this.total = 0;
  }

  push(rows: number): void {
    if (this.count === this.rows.length) this.grow();
    const i = this.count++;
    this.rows[i] = rows;
    // A node covers the lines (n - lowbit(n), n]: this line and those before it, down to there.
    const node = i + 1;
    this.tree[node] = rows + this.rowsBefore(i) - this.rowsBefore(node - (node & -node));
    this.total += rows;
  }

  /** A drawn line's real height, in rows; it counts until the index is cleared. */
  measure(line: number, rows: number): boolean {
    this.measured[line] = 1;
    const delta = rows - this.rows[line];
    if (delta === 0) return false;
    this.rows[line] = rows;
    this.total += delta;
    for (let node = line + 1; node <= this.count; node += node & -node) this.tree[node] += delta;
    return true;
  }

  /** Rows of the lines before this one. */
  rowsBefore(line: number): number {
    let sum = 0;
    for (let node = Math.min(line, this.count); node > 0; node -= node & -node) sum += this.tree[node];
    return sum;
  }

  /** The line that holds this row (the last line for rows past the end); 0 when empty. */
  lineAtRow(row: number): number {
    if (this.count === 0 || row <= 0) return 0;
    let line = 0;
    let rest = row;
    for (let step = highestBit(this.count); step > 0; step >>= 1) {
      const node = line + step;
      if (node <= this.count && this.tree[node] <= rest) {
        line = node;
        rest -= this.tree[node];
      }
    }
    return Math.min(line, this.count - 1);
  }

  private grow(): void {
    const size = this.rows.length * 2;
    const rows = new Int32Array(size);
    rows.set(this.rows);
    const tree = new Int32Array(size + 1);
    tree.set(this.tree);
    const measured = new Uint8Array(size);
    measured.set(this.measured);
    this.rows = rows;
    this.tree = tree;
    this.measured = measured;
  }
}

function highestBit(n: number): number {
  return 2 ** Math.floor(Math.log2(n));
}

export interface LineWindow {
  /** The first and one past the last line to draw. */
  first: number;
  end: number;
  /** Rows left out above and below the drawn lines. */
  rowsAbove: number;
  rowsBelow: number;
}

/**
 * The lines to draw for a view of `viewRows` rows starting at row `topRow` (may be fractional),
 * with `spareRows` more on either side so that a quick scroll does not show a gap.
 */
export function lineWindow(index: RowIndex, topRow: number, viewRows: number, spareRows: number): LineWindow {
  if (index.length === 0) return { first: 0, end: 0, rowsAbove: 0, rowsBelow: 0 };
  const first = index.lineAtRow(Math.floor(topRow - spareRows));
  const last = index.lineAtRow(Math.ceil(topRow + viewRows + spareRows));
  const end = last + 1;
  const rowsAbove = index.rowsBefore(first);
  return { first, end, rowsAbove, rowsBelow: index.totalRows - index.rowsBefore(end) };
}

import { describe, expect, it } from "vitest";
import { estimateRows, lineWindow, RowIndex } from "./logRows";

describe("estimateRows", () => {
  it.each([
    { length: 0, columns: 80, rows: 1 },
    { length: 80, columns: 80, rows: 1 },
    { length: 81, columns: 80, rows: 2 },
    { length: 800, columns: 80, rows: 10 },
    { length: 801, columns: 80, rows: 11 },
    { length: 5000, columns: 0, rows: 1 },
  ])("$length characters at $columns per row: $rows", ({ length, columns, rows }) => {
    expect(estimateRows(length, columns)).toBe(rows);
  });
});

// The index against a plain list of rows, through growth past its first capacity and through
// measurements anywhere.
describe("RowIndex", () => {
  function check(index: RowIndex, rows: number[]) {
    expect(index.length).toBe(rows.length);
    expect(index.totalRows).toBe(rows.reduce((a, b) => a + b, 0));
    let before = 0;
    for (let line = 0; line < rows.length; line++) {
      expect(index.rowsBefore(line)).toBe(before);
      for (let row = before; row < before + rows[line]; row++) expect(index.lineAtRow(row)).toBe(line);
      before += rows[line];
    }
    expect(index.rowsBefore(rows.length)).toBe(before);
    expect(index.lineAtRow(before + 10)).toBe(rows.length - 1);
  }

  it("finds every line and row while lines are added and measured", () => {
    const index = new RowIndex();
    const rows: number[] = [];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let i = 0; i < 2500; i++) {
      const n = 1 + (i % 7 === 0 ? random(5) : 0);
      index.push(n);
      rows.push(n);
      if (i % 10 === 9) {
        const line = random(rows.length);
        const measured = 1 + random(4);
        expect(index.measure(line, measured)).toBe(measured !== rows[line]);
        rows[line] = measured;
      }
    }
    check(index, rows);
    expect(index.isMeasured(rows.length - 1)).toBe(false);
  });

  it("starts afresh when cleared", () => {
    const index = new RowIndex();
    for (let i = 0; i < 1500; i++) index.push(3);
    index.measure(4, 1);
    index.clear();
    expect([index.length, index.totalRows, index.lineAtRow(5), index.isMeasured(4)]).toEqual([0, 0, 0, false]);
    for (const n of [1, 2, 1]) index.push(n);
    check(index, [1, 2, 1]);
  });
});

describe("lineWindow", () => {
  // Ten lines of one row, then one of five rows, then ten of one row.
  const index = new RowIndex();
  for (let i = 0; i < 21; i++) index.push(i === 10 ? 5 : 1);

  it.each([
    { name: "the top", topRow: 0, viewRows: 4, spare: 2, window: { first: 0, end: 7, rowsAbove: 0, rowsBelow: 18 } },
    { name: "the middle", topRow: 6, viewRows: 3, spare: 1, window: { first: 5, end: 11, rowsAbove: 5, rowsBelow: 10 } },
    { name: "inside the long line", topRow: 12.5, viewRows: 1, spare: 0, window: { first: 10, end: 11, rowsAbove: 10, rowsBelow: 10 } },
    { name: "the end", topRow: 21, viewRows: 4, spare: 2, window: { first: 15, end: 21, rowsAbove: 19, rowsBelow: 0 } },
    { name: "past the end", topRow: 500, viewRows: 4, spare: 2, window: { first: 20, end: 21, rowsAbove: 24, rowsBelow: 0 } },
  ])("$name", ({ topRow, viewRows, spare, window }) => {
    expect(lineWindow(index, topRow, viewRows, spare)).toEqual(window);
  });

  it("is empty for an empty log", () => {
    expect(lineWindow(new RowIndex(), 0, 10, 5)).toEqual({ first: 0, end: 0, rowsAbove: 0, rowsBelow: 0 });
  });
});

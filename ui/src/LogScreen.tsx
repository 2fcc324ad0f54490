import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { copyLog } from "./logText";
import { estimateRows, lineWindow, RowIndex, type LineWindow } from "./logRows";
import { CLOSE_LOG, COPY_LOG, EMPTY_LOG, LOG_HEADING, OPEN_LOG_FILE } from "./texts";

export interface LogScreenProps {
  logLines: readonly string[];
  logPath: string | null;
  onClose: () => void;
  onRevealLogFile: (path: string) => void;
}

// The asynchronous clipboard first; where the web view does not grant it, the older copy command.
async function writeClipboard(text: string): Promise<void> {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // fall through to the copy command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  try {
    area.select();
    if (!document.execCommand("copy")) throw new Error("copy refused");
  } finally {
    area.remove();
  }
}

export function LogScreen({ logLines, logPath, onClose, onRevealLogFile }: LogScreenProps) {
  return (
    <div class="log-screen">
      <header class="log-header">
        <h1 class="heading">{LOG_HEADING}</h1>
        <button type="button" class="close-button" aria-label={CLOSE_LOG} title={CLOSE_LOG} onClick={onClose}>
          <svg
            viewBox="0 0 24 24"
            fill="none"
            stroke="currentColor"
            stroke-width="2"
            stroke-linecap="round"
            stroke-linejoin="round"
            aria-hidden="true"
          >
            <path d="M18 6 6 18" />
            <path d="m6 6 12 12" />
          </svg>
        </button>
      </header>
      <div class="log-actions">
        {logPath !== null && (
          <button type="button" class="text-button" onClick={() => onRevealLogFile(logPath)}>
            {OPEN_LOG_FILE}
          </button>
        )}
        <button
          type="button"
          class="text-button"
          disabled={logLines.length === 0}
          onClick={() => void copyLog(logLines, writeClipboard)}
        >
          {COPY_LOG}
        </button>
      </div>
      <LogArea lines={logLines} />
    </div>
  );
}

interface View {
  scrollTop: number;
  /** Height of the visible part of the area, 0 until it has been laid out. */
  height: number;
  rowPx: number;
  paddingTop: number;
  /** Characters per row, 0 while unknown. */
  columns: number;
}

// Rows drawn when the area has not been laid out yet (as on a tall window).
const UNLAID_ROWS = 48;

let measuringCanvas: HTMLCanvasElement | null = null;

// Width of one character of the area's monospaced font; 0 where text cannot be measured.
function characterWidth(style: CSSStyleDeclaration): number {
  measuringCanvas ??= document.createElement("canvas");
  const context = measuringCanvas.getContext("2d");
  if (!context) return 0;
  context.font = `${style.fontSize} ${style.fontFamily}`;
  const sample = "0".repeat(64);
  return context.measureText(sample).width / sample.length;
}

function measureView(area: HTMLElement): Omit<View, "scrollTop"> {
  const style = getComputedStyle(area);
  const px = (value: string, fallback: number) => {
    const n = Number.parseFloat(value);
    return Number.isFinite(n) ? n : fallback;
  };
  const width = area.clientWidth - px(style.paddingLeft, 0) - px(style.paddingRight, 0);
  const character = characterWidth(style);
  return {
    height: area.clientHeight,
    rowPx: px(style.lineHeight, 24) || 24,
    paddingTop: px(style.paddingTop, 0),
    columns: character > 0 ? Math.max(1, Math.floor(width / character)) : 0,
  };
}

function windowFor(index: RowIndex, view: View): LineWindow {
  const topRow = (view.scrollTop - view.paddingTop) / view.rowPx;
  const viewRows = view.height > 0 ? view.height / view.rowPx : UNLAID_ROWS;
  return lineWindow(index, topRow, viewRows, Math.ceil(viewRows / 2) + 8);
}

const sameWindow = (a: LineWindow, b: LineWindow) => a.first === b.first && a.end === b.end;

/**
 * The log text. Only the lines in view (and a few around them) are in the document, so a log of
 * any length costs the same to draw; the lines out of view are space of their estimated height.
 */
function LogArea({ lines }: { lines: readonly string[] }) {
  const area = useRef<HTMLDivElement>(null);
  const view = useRef<View>({ scrollTop: 0, height: 0, rowPx: 24, paddingTop: 16, columns: 0 });
  const rows = useRef({ index: new RowIndex(), lines: null as readonly string[] | null, columns: 0 });
  const drawn = useRef<LineWindow>({ first: 0, end: 0, rowsAbove: 0, rowsBelow: 0 });
  // The line at the top of the view when the width changed, with its distance from that top.
  const resized = useRef<{ line: number; offset: number } | null>(null);
  // The line at the top of the view before this drawing, with the rows that were above it then.
  const top = useRef({ line: 0, rowsAbove: 0 });
  const [, redraw] = useState(0);

  const r = rows.current;
  const topLine = (): { line: number; offset: number } => {
    const v = view.current;
    const line = r.index.lineAtRow(Math.floor((v.scrollTop - v.paddingTop) / v.rowPx));
    return { line, offset: v.scrollTop - v.paddingTop - r.index.rowsBefore(line) * v.rowPx };
  };

  // The log only grows, except when a new download starts it afresh (another list).
  if (r.lines !== lines || r.columns !== view.current.columns || lines.length < r.index.length) {
    r.index.clear();
    r.lines = lines;
    r.columns = view.current.columns;
  }
  const topNow = topLine().line;
  top.current = { line: topNow, rowsAbove: r.index.rowsBefore(topNow) };
  for (let i = r.index.length; i < lines.length; i++) r.index.push(estimateRows(lines[i].length, r.columns));
  const w = windowFor(r.index, view.current);
  drawn.current = w;

  // After every drawing: the real heights of lines drawn for the first time. Lines that come into
  // view from above replace their estimate, which moves what follows them; the view moves by as
  // much, so the line the user was looking at stays where it was. Nothing is read from the layout
  // when every drawn line has been measured before (the usual case while lines keep coming).
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const v = view.current;
    const shown = drawn.current;
    let unmeasured = false;
    for (let line = shown.first; line < shown.end && !unmeasured; line++) unmeasured = !r.index.isMeasured(line);
    if (!unmeasured && resized.current === null) return;
    let changed = false;
    const list = el.firstElementChild;
    if (list) {
      for (let line = shown.first, child = list.firstElementChild; line < shown.end && child; line++) {
        if (!r.index.isMeasured(line)) {
          const height = (child as HTMLElement).offsetHeight;
          if (height > 0 && r.index.measure(line, Math.max(1, Math.round(height / v.rowPx)))) changed = true;
        }
        child = child.nextElementSibling;
      }
    }
    if (resized.current !== null) {
      const { line, offset } = resized.current;
      resized.current = null;
      el.scrollTop = v.paddingTop + r.index.rowsBefore(line) * v.rowPx + offset;
      changed = true;
    } else {
      const moved = r.index.rowsBefore(top.current.line) - top.current.rowsAbove;
      if (moved !== 0) {
        el.scrollTop += moved * v.rowPx;
        changed = true;
      }
    }
    if (changed) {
      view.current = { ...v, scrollTop: el.scrollTop };
      redraw((n) => n + 1);
    }
  });

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const relayout = () => {
      const next = measureView(el);
      view.current = { ...view.current, scrollTop: el.scrollTop };
      const v = view.current;
      if (next.height === v.height && next.columns === v.columns && next.rowPx === v.rowPx && next.paddingTop === v.paddingTop) {
        return;
      }
      if (r.index.length > 0 && (next.columns !== v.columns || next.rowPx !== v.rowPx)) resized.current = topLine();
      view.current = { ...v, ...next };
      redraw((n) => n + 1);
    };
    relayout();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(relayout);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const onScroll = () => {
    const el = area.current;
    if (!el) return;
    view.current = { ...view.current, scrollTop: el.scrollTop };
    if (!sameWindow(windowFor(r.index, view.current), drawn.current)) redraw((n) => n + 1);
  };

  return (
    <div class="log-text" ref={area} tabIndex={0} onScroll={onScroll}>
      {lines.length === 0 || (lines.length === 1 && lines[0] === "") ? (
        EMPTY_LOG
      ) : (
        <div
          class="log-lines"
          style={{ paddingTop: `${w.rowsAbove * view.current.rowPx}px`, paddingBottom: `${w.rowsBelow * view.current.rowPx}px` }}
        >
          {lines.slice(w.first, w.end).map((line, k) => (
            <div class="log-line" key={w.first + k} data-line={w.first + k}>
              {line}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

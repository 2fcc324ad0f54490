// Page state and the changes made to it by user actions and download payloads. Plain functions
// from state to state, so every rule can be checked without a page around it.

import type { Route } from "./routes";
import {
  EMPTY_LINK_ERROR,
  FETCHING_INFO_STATUS,
  HINT_EXTRACTING,
  HINT_RETRYING,
  HINT_SLOW_WEBPAGE,
  IDLE_STATUS,
  START_FAILED_STATUS,
} from "./texts";

export interface PageState {
  route: Route;
  url: string;
  isDownloading: boolean;
  statusMessage: string;
  errorMessage: string | null;
  progressPercent: number;
  etaSeconds: number;
  speedBytes: number;
  downloadedFilePath: string | null;
  logLines: readonly string[];
  logPath: string | null;
  currentDownloadId: number | null;
}

export type DownloadPayload =
  | { type: "started"; id: number; logPath: string }
  | { type: "status"; id: number; message: string }
  | { type: "progress"; id: number; percent: number; etaSeconds: number; speedBytes: number }
  | { type: "completed"; id: number; message: string; outputPath: string | null }
  | { type: "cancelled"; id: number; message: string }
  | { type: "log"; id: number; source: string; line: string }
  | { type: "failed"; id: number; title: string; message: string };

export function initialState(route: Route): PageState {
  return {
    route,
    url: "",
    isDownloading: false,
    statusMessage: IDLE_STATUS,
    errorMessage: null,
    progressPercent: 0,
    etaSeconds: 0,
    speedBytes: 0,
    downloadedFilePath: null,
    logLines: [],
    logPath: null,
    currentDownloadId: null,
  };
}

export function setUrl(state: PageState, url: string): PageState {
  return { ...state, url };
}

export function setRoute(state: PageState, route: Route): PageState {
  return state.route === route ? state : { ...state, route };
}

export function setError(state: PageState, errorMessage: string): PageState {
  return { ...state, errorMessage };
}

/** The link to send, or null when only white space was typed. */
export function linkToStart(url: string): string | null {
  const trimmed = url.trim();
  return trimmed === "" ? null : trimmed;
}

/** State for a start refused before any command is sent. */
export function emptyLinkRejected(state: PageState): PageState {
  return setError(state, EMPTY_LINK_ERROR);
}

/**
 * Clears what belonged to the previous download. The download itself is only taken as started
 * when the host says so, hence `isDownloading` and `currentDownloadId` stay as they are.
 */
export function prepareForStart(state: PageState): PageState {
  return {
    ...state,
    errorMessage: null,
    downloadedFilePath: null,
    progressPercent: 0,
    etaSeconds: 0,
    speedBytes: 0,
    logLines: [],
    logPath: null,
    statusMessage: FETCHING_INFO_STATUS,
  };
}

export function startFailed(state: PageState, failure: string): PageState {
  return { ...state, isDownloading: false, statusMessage: START_FAILED_STATUS, errorMessage: failure };
}

export function resetScreen(state: PageState): PageState {
  return {
    ...state,
    currentDownloadId: null,
    url: "",
    isDownloading: false,
    statusMessage: IDLE_STATUS,
    errorMessage: null,
    downloadedFilePath: null,
    progressPercent: 0,
    etaSeconds: 0,
    speedBytes: 0,
    logLines: [],
    logPath: null,
  };
}

// Log arrays made here, with the length each had when it was handed out. A log grows by one line
// per payload and can hold tens of thousands of lines, so the newest array is extended in place
// instead of copied: appending costs the same however long the log is. The page only ever keeps
// the newest state; an array that someone else made, or that has grown since, is copied first.
const extendable = new WeakMap<readonly string[], number>();

function growableLines(lines: readonly string[]): string[] {
  return extendable.get(lines) === lines.length ? (lines as string[]) : [...lines];
}

export function appendLogLine(state: PageState, line: string): PageState {
  const lines = growableLines(state.logLines);
  lines.push(line);
  extendable.set(lines, lines.length);
  return { ...state, logLines: lines };
}

const HINTS: readonly (readonly [string, string])[] = [
  ["Extracting URL", HINT_EXTRACTING],
  ["Downloading webpage", HINT_SLOW_WEBPAGE],
  ["Retrying", HINT_RETRYING],
];

/** A friendlier status for a raw downloader line, first match wins; null when none applies. */
export function hintForLogLine(line: string): string | null {
  for (const [needle, hint] of HINTS) {
    if (line.includes(needle)) return hint;
  }
  return null;
}

/** Payloads of a download other than the followed one are dropped; a new start never is. */
export function isStalePayload(state: PageState, payload: { type: string; id: number }): boolean {
  return (
    payload.type !== "started" &&
    state.currentDownloadId !== null &&
    payload.id !== state.currentDownloadId
  );
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

// Non-finite numbers travel as null; they mean as little as "unknown", which is 0.
function numberOrZero(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

/**
 * Reads an event payload into a typed one; null for anything that is not a well-formed payload
 * of a known type, which is then ignored.
 */
export function readPayload(raw: unknown): DownloadPayload | null {
  if (!isObject(raw) || typeof raw.type !== "string") return null;
  const { id } = raw;
  if (typeof id !== "number" || !Number.isInteger(id) || id < 0) return null;
  const text = (key: string): string | null => (typeof raw[key] === "string" ? (raw[key] as string) : null);
  switch (raw.type) {
    case "started": {
      const logPath = text("logPath");
      return logPath === null ? null : { type: "started", id, logPath };
    }
    case "status": {
      const message = text("message");
      return message === null ? null : { type: "status", id, message };
    }
    case "progress":
      return {
        type: "progress",
        id,
        percent: numberOrZero(raw.percent),
        etaSeconds: numberOrZero(raw.etaSeconds),
        speedBytes: numberOrZero(raw.speedBytes),
      };
    case "completed": {
      const message = text("message");
      const outputPath = raw.outputPath;
      if (message === null || (outputPath !== null && typeof outputPath !== "string")) return null;
      return { type: "completed", id, message, outputPath };
    }
    case "cancelled": {
      const message = text("message");
      return message === null ? null : { type: "cancelled", id, message };
    }
    case "log": {
      const source = text("source");
      const line = text("line");
      return source === null || line === null ? null : { type: "log", id, source, line };
    }
    case "failed": {
      const title = text("title");
      const message = text("message");
      return title === null || message === null ? null : { type: "failed", id, title, message };
    }
    default:
      return null;
  }
}

// A final payload: the download is over, its last log line is added and no id is followed.
function endDownload(state: PageState, changes: Partial<PageState>, logLine: string): PageState {
  return {
    ...appendLogLine({ ...state, isDownloading: false, ...changes }, logLine),
    currentDownloadId: null,
  };
}

/** Applies one "download://state" payload as it came from the host. */
export function handleDownloadPayload(state: PageState, raw: unknown): PageState {
  const payload = readPayload(raw);
  return payload === null || isStalePayload(state, payload) ? state : applyPayload(state, payload);
}

/**
 * Applies the payloads from `start` up to `end` in order: the same state as applying them one by
 * one, but a run of "log" payloads (most of a burst) adds its lines in one go.
 */
export function handleDownloadPayloads(
  state: PageState,
  raws: readonly unknown[],
  start = 0,
  end = raws.length,
): PageState {
  let s = state;
  let run: string[] | null = null;
  let status = s.statusMessage;
  const endRun = (): void => {
    if (run === null) return;
    extendable.set(run, run.length);
    s = { ...s, logLines: run, statusMessage: status };
    run = null;
  };
  for (let i = start; i < end; i++) {
    const payload = readPayload(raws[i]);
    if (payload === null || isStalePayload(s, payload)) continue;
    if (payload.type !== "log") {
      endRun();
      s = applyPayload(s, payload);
      continue;
    }
    if (run === null) {
      run = growableLines(s.logLines);
      status = s.statusMessage;
    }
    run.push(logLineOf(payload));
    // Log payloads leave the percent as it is, so the run's hints all see the same one.
    const hint = hintFor(payload, s.progressPercent);
    if (hint !== null) status = hint;
  }
  endRun();
  return s;
}

const logLineOf = (payload: { source: string; line: string }): string => `[${payload.source}] ${payload.line}`;

// Hints only help while nothing has moved yet; real progress speaks for itself.
function hintFor(payload: { line: string }, progressPercent: number): string | null {
  return progressPercent === 0 ? hintForLogLine(payload.line) : null;
}

function applyPayload(state: PageState, payload: DownloadPayload): PageState {
  switch (payload.type) {
    case "started":
      return {
        ...state,
        currentDownloadId: payload.id,
        isDownloading: true,
        errorMessage: null,
        downloadedFilePath: null,
        logPath: payload.logPath,
      };
    case "status":
      return { ...state, statusMessage: payload.message };
    case "progress":
      return {
        ...state,
        progressPercent: payload.percent,
        etaSeconds: payload.etaSeconds,
        speedBytes: payload.speedBytes,
      };
    case "log": {
      const next = appendLogLine(state, logLineOf(payload));
      const hint = hintFor(payload, next.progressPercent);
      return hint === null ? next : { ...next, statusMessage: hint };
    }
    case "completed":
      return endDownload(
        state,
        {
          statusMessage: payload.message,
          downloadedFilePath: payload.outputPath,
          errorMessage: null,
          progressPercent: 100,
        },
        `[result] ${payload.message}`,
      );
    case "cancelled":
      return endDownload(
        state,
        {
          statusMessage: payload.message,
          downloadedFilePath: null,
          errorMessage: null,
          progressPercent: 0,
          etaSeconds: 0,
          speedBytes: 0,
        },
        `[result] ${payload.message}`,
      );
    case "failed":
      return endDownload(
        state,
        { statusMessage: payload.title, errorMessage: payload.message, downloadedFilePath: null },
        `[error] ${payload.message}`,
      );
  }
}

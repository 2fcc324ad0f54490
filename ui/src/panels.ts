// What the download screen shows for a given state: which parts are present and the texts of
// the progress panel.

import { FINISHING_PERCENT, formatEta, formatSpeed, percentText } from "./format";
import type { PageState } from "./pageState";
import { REMAINING_PREFIX, SPEED_PREFIX } from "./texts";

export interface DownloadScreenParts {
  urlInputRow: boolean;
  progressPanel: boolean;
  resultPanel: boolean;
}

export function downloadScreenParts(
  state: Pick<PageState, "isDownloading" | "downloadedFilePath">,
): DownloadScreenParts {
  return {
    urlInputRow: state.downloadedFilePath === null,
    progressPanel: state.isDownloading,
    resultPanel: !state.isDownloading,
  };
}

/** The main button starts only with a link; while a download runs it always cancels. */
export function isMainButtonDisabled(url: string, isDownloading: boolean): boolean {
  return !isDownloading && url.trim() === "";
}

export interface ProgressView {
  status: string | null;
  percent: string;
  remaining: string | null;
  speed: string | null;
  /** Width of the bar's fill in per cent of the track. */
  barWidth: number;
}

function shown(n: number | null | undefined): number {
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

export function progressView(
  state: Pick<PageState, "statusMessage" | "progressPercent" | "etaSeconds" | "speedBytes">,
): ProgressView {
  const percent = shown(state.progressPercent);
  const eta = shown(state.etaSeconds);
  const speed = shown(state.speedBytes);
  const running = percent < FINISHING_PERCENT;
  return {
    status: state.statusMessage === "" ? null : state.statusMessage,
    percent: percentText(percent),
    remaining: running && eta > 0 ? REMAINING_PREFIX + formatEta(eta) : null,
    speed: running && speed > 0 ? SPEED_PREFIX + formatSpeed(speed) : null,
    barWidth: Math.min(Math.max(percent, 0), 100),
  };
}

// Number formatting of the progress panel. Independent of the system language: a point as the
// decimal separator and no digit grouping.

import { FINISHING, UNKNOWN_SPEED } from "./texts";

/** At or above this share the download is only being finished. */
export const FINISHING_PERCENT = 99.9;

// toFixed picks the digit nearest to the exact value and the larger one on an exact half,
// which for the non-negative values shown here is "halves up".
function oneDecimal(value: number): string {
  return value.toFixed(1);
}

// Math.round also sends exact halves up (59.5 -> 60, 0.5 -> 1).
function whole(value: number): number {
  return Math.round(value);
}

export function percentText(percent: number): string {
  return percent >= FINISHING_PERCENT ? FINISHING : `${oneDecimal(percent)}%`;
}

function twoDigits(n: number): string {
  return String(n).padStart(2, "0");
}

export function formatEta(seconds: number): string {
  let total = whole(seconds);
  if (!Number.isFinite(total) || total < 0) total = 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return hours > 0
    ? `${twoDigits(hours)}:${twoDigits(minutes)}:${twoDigits(secs)}`
    : `${twoDigits(minutes)}:${twoDigits(secs)}`;
}

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

/** Units are chosen on the unrounded value, so 1023.6 B/s stays in bytes as "1024 B/s". */
export function formatSpeed(bytesPerSecond: number): string {
  if (!(bytesPerSecond > 0) || !Number.isFinite(bytesPerSecond)) return UNKNOWN_SPEED;
  if (bytesPerSecond >= GB) return `${oneDecimal(bytesPerSecond / GB)} GB/s`;
  if (bytesPerSecond >= MB) return `${oneDecimal(bytesPerSecond / MB)} MB/s`;
  if (bytesPerSecond >= KB) return `${whole(bytesPerSecond / KB)} KB/s`;
  return `${whole(bytesPerSecond)} B/s`;
}

// The page's only way to the host: the object the window shell injects as `window.kadron`
// before the page's own scripts run.

import { NO_HOST_ERROR } from "./texts";

export interface KadronBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<null>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

export const DOWNLOAD_STATE_EVENT = "download://state";
export const ROUTE_LOG_EVENT = "app://route/log";

// Looked up at every call, not at import, so a test or a late injection is seen.
function hostBridge(): KadronBridge | undefined {
  const candidate = (globalThis as { kadron?: unknown }).kadron;
  if (typeof candidate !== "object" || candidate === null) return undefined;
  const b = candidate as Partial<KadronBridge>;
  return typeof b.invoke === "function" && typeof b.listen === "function"
    ? (candidate as KadronBridge)
    : undefined;
}

/** Calls a host command. Resolves with null or rejects with the host's text. */
export function invoke(command: string, args: Record<string, unknown>): Promise<null> {
  const bridge = hostBridge();
  if (!bridge) return Promise.reject(NO_HOST_ERROR);
  try {
    return Promise.resolve(bridge.invoke(command, args)).then(() => null);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Subscribes to a host event; the result stops listening. Without a host, or when the host
 * refuses the subscription, nothing is delivered and nothing is reported.
 */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const bridge = hostBridge();
  if (!bridge) return () => {};
  try {
    const stop = bridge.listen(event, handler);
    return typeof stop === "function" ? stop : () => {};
  } catch {
    return () => {};
  }
}

/** The host as the page uses it: three commands and two events. */
export interface Host {
  startDownload(url: string): Promise<unknown>;
  cancelDownload(): Promise<unknown>;
  revealDownloadedFile(path: string): Promise<unknown>;
  onDownloadState(handler: (payload: unknown) => void): () => void;
  onRouteLog(handler: () => void): () => void;
}

export const host: Host = {
  startDownload: (url) => invoke("start_download", { url }),
  cancelDownload: () => invoke("cancel_download", {}),
  revealDownloadedFile: (path) => invoke("reveal_downloaded_file", { path }),
  onDownloadState: (handler) => listen(DOWNLOAD_STATE_EVENT, handler),
  onRouteLog: (handler) => listen(ROUTE_LOG_EVENT, () => handler()),
};

/** The text shown for a failed command: an error's message, anything else as text. */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

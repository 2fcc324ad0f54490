// A host and a browser window for tests: the host's command replies are released by the test one
// by one, and its events are sent by the test.

import type { Host } from "./bridge";
import type { PageWindow } from "./pageModel";

export interface Call {
  command: string;
  arg?: string;
  resolve: () => void;
  reject: (failure: unknown) => void;
}

export function fakeHost() {
  const calls: Call[] = [];
  const listeners = { state: new Set<(p: unknown) => void>(), route: new Set<() => void>() };
  const call = (command: string, arg?: string) =>
    new Promise<null>((resolve, reject) => calls.push({ command, arg, resolve: () => resolve(null), reject }));
  const host: Host = {
    startDownload: (url) => call("start_download", url),
    cancelDownload: () => call("cancel_download"),
    revealDownloadedFile: (path) => call("reveal_downloaded_file", path),
    onDownloadState(handler) {
      listeners.state.add(handler);
      return () => listeners.state.delete(handler);
    },
    onRouteLog(handler) {
      listeners.route.add(handler);
      return () => listeners.route.delete(handler);
    },
  };
  return {
    host,
    calls,
    listeners,
    emit: (payload: unknown) => listeners.state.forEach((h) => h(payload)),
    openLogFromMenu: () => listeners.route.forEach((h) => h()),
  };
}

export function fakeWindow(hash = "") {
  const listeners = new Set<() => void>();
  const win: PageWindow = {
    location: { hash },
    addEventListener: (_type, l) => listeners.add(l),
    removeEventListener: (_type, l) => listeners.delete(l),
  };
  return {
    win,
    fragmentListeners: listeners,
    // The browser reports a fragment change later, as its own event.
    goTo(fragment: string) {
      win.location.hash = fragment;
      listeners.forEach((l) => l());
    },
  };
}

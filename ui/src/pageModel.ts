// The page's state holder: runs the user's actions against the host, applies the host's events,
// and tells its observer (the page root) about every change.

import { failureText, type Host } from "./bridge";
import {
  emptyLinkRejected,
  handleDownloadPayload,
  initialState,
  linkToStart,
  prepareForStart,
  resetScreen,
  setError,
  setRoute,
  setUrl,
  startFailed,
  type PageState,
} from "./pageState";
import { navigateTo, routeFromFragment, type Route } from "./routes";

/** The part of the browser window the page model uses. */
export interface PageWindow {
  location: { hash: string };
  addEventListener(type: "hashchange", listener: () => void): void;
  removeEventListener(type: "hashchange", listener: () => void): void;
}

export interface PageActions {
  onUrlChange(url: string): void;
  onStart(): void;
  onCancel(): void;
  onRevealFile(path: string): void;
  onDownloadAnother(): void;
  onClose(): void;
  onRevealLogFile(path: string): void;
}

export interface PageModel {
  getState(): PageState;
  /** Calls the observer after every change; the result stops that. */
  subscribe(observer: (state: PageState) => void): () => void;
  actions: PageActions;
  /** Listens to the host's events and the address fragment; the result stops listening. */
  connect(): () => void;
  /** Resolves when the command runs started by the actions so far have been handled. */
  settled(): Promise<void>;
}

export function createPageModel(host: Host, win: PageWindow): PageModel {
  let state = initialState(routeFromFragment(win.location.hash));
  const observers = new Set<(state: PageState) => void>();
  const pending = new Set<Promise<void>>();

  const update = (change: (s: PageState) => PageState): void => {
    const next = change(state);
    if (next === state) return;
    state = next;
    for (const observer of observers) observer(state);
  };

  // Commands reply asynchronously; the reply is applied to the state as it is by then.
  const run = (command: () => Promise<unknown>, onFailure: (s: PageState, text: string) => PageState): void => {
    let call: Promise<unknown>;
    try {
      call = command();
    } catch (e) {
      call = Promise.reject(e);
    }
    const done = call.then(
      () => {},
      (failure: unknown) => update((s) => onFailure(s, failureText(failure))),
    );
    pending.add(done);
    void done.finally(() => pending.delete(done));
  };

  const navigate = (route: Route): void => {
    update((s) => setRoute(s, navigateTo(win.location, route)));
  };

  const reveal = (path: string): void => run(() => host.revealDownloadedFile(path), setError);

  const actions: PageActions = {
    onUrlChange: (url) => update((s) => setUrl(s, url)),
    onStart: () => {
      // What is drawn may lag a frame behind: a "Скачать" still on screen after "started" has
      // arrived must not start over the running download.
      if (state.isDownloading) return;
      const link = linkToStart(state.url);
      if (link === null) {
        update(emptyLinkRejected);
        return;
      }
      update(prepareForStart);
      run(() => host.startDownload(link), startFailed);
    },
    onCancel: () => run(() => host.cancelDownload(), setError),
    onRevealFile: reveal,
    onDownloadAnother: () => update(resetScreen),
    onClose: () => navigate("/"),
    onRevealLogFile: reveal,
  };

  return {
    getState: () => state,
    subscribe(observer) {
      observers.add(observer);
      return () => observers.delete(observer);
    },
    actions,
    connect() {
      const onFragment = (): void => update((s) => setRoute(s, routeFromFragment(win.location.hash)));
      win.addEventListener("hashchange", onFragment);
      onFragment();
      const stopState = host.onDownloadState((payload) => update((s) => handleDownloadPayload(s, payload)));
      const stopRoute = host.onRouteLog(() => navigate("/log"));
      return () => {
        stopRoute();
        stopState();
        win.removeEventListener("hashchange", onFragment);
      };
    },
    async settled() {
      while (pending.size > 0) await Promise.all([...pending]);
    },
  };
}

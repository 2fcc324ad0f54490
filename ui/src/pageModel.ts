// The page's state holder: runs the user's actions against the host, applies the host's events,
// and tells its observer (the page root) about every change.

import { failureText, type Host } from "./bridge";
import {
  emptyLinkRejected,
  handleDownloadPayloads,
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
  /** The state with every payload received so far applied. */
  getState(): PageState;
  /** Calls the observer after every change; the result stops that. */
  subscribe(observer: (state: PageState) => void): () => void;
  actions: PageActions;
  /** Listens to the host's events and the address fragment; the result stops listening. */
  connect(): () => void;
  /**
   * Resolves when the command runs started by the actions so far have been handled and every
   * received payload has reached the observer.
   */
  settled(): Promise<void>;
}

export interface PageModelOptions {
  /** The longest stretch one task spends on received payloads; the rest waits for a later task. */
  sliceMs?: number;
  now?: () => number;
  /** Runs a function in a later task. */
  later?: (run: () => void) => void;
}

const SLICE_MS = 8;
// Payloads applied between two looks at the clock.
const PAYLOADS_PER_CHECK = 256;

export function createPageModel(host: Host, win: PageWindow, options: PageModelOptions = {}): PageModel {
  const sliceMs = options.sliceMs ?? SLICE_MS;
  const now = options.now ?? (() => performance.now());
  const later = options.later ?? ((run: () => void) => void setTimeout(run, 0));
  let state = initialState(routeFromFragment(win.location.hash));
  let changed = false;
  const observers = new Set<(state: PageState) => void>();
  const pending = new Set<Promise<void>>();

  const apply = (change: (s: PageState) => PageState): void => {
    const next = change(state);
    if (next === state) return;
    state = next;
    changed = true;
  };
  const notify = (): void => {
    if (!changed) return;
    changed = false;
    for (const observer of observers) observer(state);
  };

  // Payloads are applied at the end of the task that brought them, all of that task's together;
  // a burst (tens of thousands of log lines) is applied in slices of a few milliseconds, so the
  // page keeps drawing and answering between them. Waiting payloads keep their order, and anything
  // else the page does first applies them all: the state is always the one every payload so far
  // gives.
  const waiting: unknown[] = [];
  let next = 0;
  let queued = false;
  const applyWaiting = (deadline: number): void => {
    while (next < waiting.length) {
      const end = Math.min(waiting.length, next + PAYLOADS_PER_CHECK);
      const from = next;
      next = end;
      apply((s) => handleDownloadPayloads(s, waiting, from, end));
      if (now() >= deadline) break;
    }
    if (next === waiting.length) {
      waiting.length = 0;
      next = 0;
    }
    notify();
  };
  const slice = (): void => {
    queued = false;
    if (waiting.length === 0) return;
    applyWaiting(now() + sliceMs);
    if (waiting.length > 0) {
      queued = true;
      later(slice);
    }
  };
  const receive = (payload: unknown): void => {
    waiting.push(payload);
    if (queued) return;
    queued = true;
    queueMicrotask(slice);
  };
  const applyAllWaiting = (): void => {
    if (waiting.length > 0) applyWaiting(Number.POSITIVE_INFINITY);
  };

  // Everything but a received payload: the state it changes already has every payload in it.
  const update = (change: (s: PageState) => PageState): void => {
    applyAllWaiting();
    apply(change);
    notify();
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
      applyAllWaiting();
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
    getState() {
      applyAllWaiting();
      return state;
    },
    subscribe(observer) {
      observers.add(observer);
      return () => observers.delete(observer);
    },
    actions,
    connect() {
      const onFragment = (): void => update((s) => setRoute(s, routeFromFragment(win.location.hash)));
      win.addEventListener("hashchange", onFragment);
      onFragment();
      const stopState = host.onDownloadState(receive);
      const stopRoute = host.onRouteLog(() => navigate("/log"));
      return () => {
        stopRoute();
        stopState();
        win.removeEventListener("hashchange", onFragment);
      };
    },
    async settled() {
      while (pending.size > 0 || waiting.length > 0) {
        if (pending.size > 0) await Promise.all([...pending]);
        else await new Promise<void>((resolve) => later(resolve));
      }
    },
  };
}

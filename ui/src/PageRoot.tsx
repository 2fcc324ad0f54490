import { useLayoutEffect, useState } from "preact/hooks";
import { host } from "./bridge";
import { LogScreen } from "./LogScreen";
import { createPageModel, type PageActions, type PageModel } from "./pageModel";
import { downloadScreenParts } from "./panels";
import { ProgressPanel } from "./ProgressPanel";
import { ResultPanel } from "./ResultPanel";
import { PRODUCT_NAME, SUBTITLE } from "./texts";
import { UrlInputRow } from "./UrlInputRow";

export interface PageRootProps {
  /** Supplied by tests; the page itself talks to the real host. */
  model?: PageModel;
}

interface FrameRenderer<T> {
  /** Takes a new value; it is drawn with the next frame, together with any that follow it. */
  schedule(value: T): void;
  /** Draws a scheduled value now. */
  flush(): void;
}

// Bursts of payloads (a chatty download log) are drawn once per frame, not once per payload.
function frameRenderer<T>(render: (value: T) => void): FrameRenderer<T> {
  let latest: T;
  let scheduled = false;
  const flush = (): void => {
    if (!scheduled) return;
    scheduled = false;
    render(latest);
  };
  return {
    schedule(value) {
      latest = value;
      if (scheduled) return;
      scheduled = true;
      // A hidden page gets no frames; the timer keeps it current all the same.
      requestAnimationFrame(flush);
      setTimeout(flush, 50);
    },
    flush,
  };
}

// What the user does is drawn at once, so the next key press already sees it (Enter right
// after pasting a link).
function drawnAtOnce(actions: PageActions, flush: () => void): PageActions {
  const wrapped = {} as Record<keyof PageActions, (arg: string) => void>;
  for (const key of Object.keys(actions) as (keyof PageActions)[]) {
    wrapped[key] = (arg: string) => {
      (actions[key] as (arg: string) => void)(arg);
      flush();
    };
  }
  return wrapped as PageActions;
}

export function PageRoot({ model }: PageRootProps) {
  const [page] = useState(() => model ?? createPageModel(host, window));
  const [state, setState] = useState(page.getState());
  const [frame] = useState(() => frameRenderer(setState));
  const [actions] = useState(() => drawnAtOnce(page.actions, frame.flush));

  // Subscribed while the first render commits, not after a later frame: an event the host sends
  // right after the page appears (the log route from the menu, a payload) must not be missed.
  useLayoutEffect(() => {
    const unsubscribe = page.subscribe(frame.schedule);
    const disconnect = page.connect();
    setState(page.getState());
    return () => {
      disconnect();
      unsubscribe();
    };
  }, [page, frame]);

  if (state.route === "/log") {
    return (
      <main class="frame">
        <div class="column column-log">
          <div class="card">
            <LogScreen
              logLines={state.logLines}
              logPath={state.logPath}
              onClose={actions.onClose}
              onRevealLogFile={actions.onRevealLogFile}
            />
          </div>
        </div>
      </main>
    );
  }

  const parts = downloadScreenParts(state);
  return (
    <main class="frame">
      <div class="column">
        <div class="card">
          <h1 class="heading">{PRODUCT_NAME}</h1>
          <p class="subtitle">{SUBTITLE}</p>
          <div class="download-stack">
            {parts.urlInputRow && (
              <UrlInputRow
                url={state.url}
                isDownloading={state.isDownloading}
                onUrlChange={actions.onUrlChange}
                onStart={actions.onStart}
                onCancel={actions.onCancel}
              />
            )}
            <ProgressPanel
              isDownloading={state.isDownloading}
              statusMessage={state.statusMessage}
              progressPercent={state.progressPercent}
              etaSeconds={state.etaSeconds}
              speedBytes={state.speedBytes}
            />
            <ResultPanel
              isDownloading={state.isDownloading}
              statusMessage={state.statusMessage}
              errorMessage={state.errorMessage}
              downloadedFilePath={state.downloadedFilePath}
              onRevealFile={actions.onRevealFile}
              onDownloadAnother={actions.onDownloadAnother}
            />
          </div>
        </div>
      </div>
    </main>
  );
}

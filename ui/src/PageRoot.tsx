import { useLayoutEffect, useState } from "preact/hooks";
import { host } from "./bridge";
import { LogScreen } from "./LogScreen";
import { createPageModel, type PageModel } from "./pageModel";
import { downloadScreenParts } from "./panels";
import { ProgressPanel } from "./ProgressPanel";
import { ResultPanel } from "./ResultPanel";
import { PRODUCT_NAME, SUBTITLE } from "./texts";
import { UrlInputRow } from "./UrlInputRow";

export interface PageRootProps {
  /** Supplied by tests; the page itself talks to the real host. */
  model?: PageModel;
}

export function PageRoot({ model }: PageRootProps) {
  const [page] = useState(() => model ?? createPageModel(host, window));
  const [state, setState] = useState(page.getState());

  // Subscribed while the first render commits, not after a later frame: an event the host sends
  // right after the page appears (the log route from the menu, a payload) must not be missed.
  useLayoutEffect(() => {
    const unsubscribe = page.subscribe(setState);
    const disconnect = page.connect();
    setState(page.getState());
    return () => {
      disconnect();
      unsubscribe();
    };
  }, [page]);

  const { actions } = page;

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

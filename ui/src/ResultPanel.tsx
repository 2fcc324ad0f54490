import { DOWNLOAD_ANOTHER_BUTTON, SAVED_LABEL } from "./texts";

export interface ResultPanelProps {
  isDownloading: boolean;
  statusMessage: string;
  errorMessage: string | null;
  downloadedFilePath: string | null;
  onRevealFile: (path: string) => void;
  onDownloadAnother: () => void;
}

export function ResultPanel(props: ResultPanelProps) {
  if (props.isDownloading) return null;
  const path = props.downloadedFilePath;
  return (
    <section class="panel result-panel">
      {path !== null ? (
        <>
          <div class="saved-file">
            <p class="saved-label">{SAVED_LABEL}</p>
            <button type="button" class="saved-path" title={path} onClick={() => props.onRevealFile(path)}>
              {path}
            </button>
          </div>
          <button type="button" class="secondary-button" onClick={props.onDownloadAnother}>
            {DOWNLOAD_ANOTHER_BUTTON}
          </button>
        </>
      ) : (
        <p class="status-line">{props.statusMessage}</p>
      )}
      {props.errorMessage !== null && <p class="error-line">{props.errorMessage}</p>}
    </section>
  );
}

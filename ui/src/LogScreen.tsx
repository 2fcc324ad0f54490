import { copyLog, logText } from "./logText";
import { CLOSE_LOG, COPY_LOG, EMPTY_LOG, LOG_HEADING, OPEN_LOG_FILE } from "./texts";

export interface LogScreenProps {
  logLines: readonly string[];
  logPath: string | null;
  onClose: () => void;
  onRevealLogFile: (path: string) => void;
}

// The asynchronous clipboard first; where the web view does not grant it, the older copy command.
async function writeClipboard(text: string): Promise<void> {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // fall through to the copy command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  try {
    area.select();
    if (!document.execCommand("copy")) throw new Error("copy refused");
  } finally {
    area.remove();
  }
}

export function LogScreen({ logLines, logPath, onClose, onRevealLogFile }: LogScreenProps) {
  const text = logText(logLines);
  return (
    <div class="log-screen">
      <header class="log-header">
        <h1 class="heading">{LOG_HEADING}</h1>
        <button type="button" class="close-button" aria-label={CLOSE_LOG} title={CLOSE_LOG} onClick={onClose}>
          <svg
            viewBox="0 0 24 24"
            fill="none"
            stroke="currentColor"
            stroke-width="2"
            stroke-linecap="round"
            stroke-linejoin="round"
            aria-hidden="true"
          >
            <path d="M18 6 6 18" />
            <path d="m6 6 12 12" />
          </svg>
        </button>
      </header>
      <div class="log-actions">
        {logPath !== null && (
          <button type="button" class="text-button" onClick={() => onRevealLogFile(logPath)}>
            {OPEN_LOG_FILE}
          </button>
        )}
        <button
          type="button"
          class="text-button"
          disabled={logLines.length === 0}
          onClick={() => void copyLog(logLines, writeClipboard)}
        >
          {COPY_LOG}
        </button>
      </div>
      <pre class="log-text" tabIndex={0}>
        {text === "" ? EMPTY_LOG : text}
      </pre>
    </div>
  );
}

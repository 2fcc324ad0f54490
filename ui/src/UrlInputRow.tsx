import { isMainButtonDisabled } from "./panels";
import { CANCEL_BUTTON, LINK_PLACEHOLDER, START_BUTTON } from "./texts";

export interface UrlInputRowProps {
  url: string;
  isDownloading: boolean;
  onUrlChange: (url: string) => void;
  onStart: () => void;
  onCancel: () => void;
}

export function UrlInputRow({ url, isDownloading, onUrlChange, onStart, onCancel }: UrlInputRowProps) {
  const disabled = isMainButtonDisabled(url, isDownloading);
  return (
    <div class="url-row">
      <input
        class="url-input"
        type="text"
        value={url}
        placeholder={LINK_PLACEHOLDER}
        aria-label={LINK_PLACEHOLDER}
        disabled={isDownloading}
        spellcheck={false}
        autocomplete="off"
        onInput={(e) => onUrlChange(e.currentTarget.value)}
        onKeyDown={(e) => {
          // Enter in the field does what the button would, when the button could be pressed.
          if (e.key === "Enter" && !e.isComposing && !isDownloading && !disabled) {
            e.preventDefault();
            onStart();
          }
        }}
      />
      <button
        class="main-button"
        type="button"
        disabled={disabled}
        onClick={isDownloading ? onCancel : onStart}
      >
        {isDownloading ? CANCEL_BUTTON : START_BUTTON}
      </button>
    </div>
  );
}

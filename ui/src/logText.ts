// The log screen's text and its copy to the clipboard.

export function logText(lines: readonly string[]): string {
  return lines.join("\n");
}

export type ClipboardWriter = (text: string) => Promise<void>;

/** Copies the log text; an empty log copies nothing, and a failed write is not reported. */
export async function copyLog(lines: readonly string[], write: ClipboardWriter): Promise<void> {
  const text = logText(lines);
  if (text === "") return;
  try {
    await write(text);
  } catch {
    // Nothing to tell the user: the text is still on screen to select by hand.
  }
}

import { describe, expect, it } from "vitest";
import { downloadScreenParts, isMainButtonDisabled, progressView } from "./panels";

describe("download screen parts", () => {
  it.each([
    { situation: "idle or ended without a file", isDownloading: false, downloadedFilePath: null, urlInputRow: true, progressPanel: false, resultPanel: true },
    { situation: "downloading", isDownloading: true, downloadedFilePath: null, urlInputRow: true, progressPanel: true, resultPanel: false },
    { situation: "saved", isDownloading: false, downloadedFilePath: "/d/v.mp4", urlInputRow: false, progressPanel: false, resultPanel: true },
  ])("$situation", ({ situation: _situation, isDownloading, downloadedFilePath, ...shown }) => {
    expect(downloadScreenParts({ isDownloading, downloadedFilePath })).toEqual(shown);
  });
});

describe("main button", () => {
  it.each([
    { url: "", isDownloading: false, disabled: true },
    { url: "   \t ", isDownloading: false, disabled: true },
    { url: "  https://x  ", isDownloading: false, disabled: false },
    { url: "", isDownloading: true, disabled: false },
    { url: "   ", isDownloading: true, disabled: false },
  ])("link $url, downloading $isDownloading: disabled $disabled", ({ url, isDownloading, disabled }) => {
    expect(isMainButtonDisabled(url, isDownloading)).toBe(disabled);
  });
});

describe("progress panel", () => {
  const base = { statusMessage: "Загрузка…", progressPercent: 42, etaSeconds: 75, speedBytes: 1536 };

  it("shows percent, remaining time, speed and the bar while running", () => {
    expect(progressView(base)).toEqual({
      status: "Загрузка…",
      percent: "42.0%",
      remaining: "Осталось: 01:15",
      speed: "Скорость: 2 KB/s",
      barWidth: 42,
    });
  });

  it.each([
    { name: "finishing hides time and speed", input: { progressPercent: 99.9 }, expected: { percent: "Завершение...", remaining: null, speed: null, barWidth: 99.9 } },
    { name: "above 100 fills the bar", input: { progressPercent: 150 }, expected: { percent: "Завершение...", remaining: null, speed: null, barWidth: 100 } },
    { name: "a fraction of a second still shows", input: { etaSeconds: 0.4 }, expected: { remaining: "Осталось: 00:00" } },
    { name: "unknown time is hidden", input: { etaSeconds: 0 }, expected: { remaining: null } },
    { name: "a missing time is hidden", input: { etaSeconds: null as unknown as number }, expected: { remaining: null } },
    { name: "unknown speed is hidden", input: { speedBytes: 0 }, expected: { speed: null } },
    { name: "an empty status shows no line", input: { statusMessage: "" }, expected: { status: null } },
    { name: "a negative share draws no fill", input: { progressPercent: -3 }, expected: { barWidth: 0 } },
  ])("$name", ({ input, expected }) => {
    expect(progressView({ ...base, ...input })).toMatchObject(expected);
  });
});

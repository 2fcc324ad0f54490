// What the screens render for given states, as markup; clicks and layout are checked in the
// running application.

import { h } from "preact";
import { renderToString } from "preact-render-to-string";
import { describe, expect, it } from "vitest";
import type { Host } from "./bridge";
import { LogScreen } from "./LogScreen";
import { createPageModel } from "./pageModel";
import { PageRoot } from "./PageRoot";
import { ResultPanel } from "./ResultPanel";
import { UrlInputRow } from "./UrlInputRow";

const idleHost: Host = {
  startDownload: () => Promise.resolve(null),
  cancelDownload: () => Promise.resolve(null),
  revealDownloadedFile: () => Promise.resolve(null),
  onDownloadState: () => () => {},
  onRouteLog: () => () => {},
};

// A page model driven to a state through its own actions and payloads.
function pageAfter(steps: { hash?: string; url?: string; payloads?: unknown[] }) {
  let deliver: (p: unknown) => void = () => {};
  const host: Host = { ...idleHost, onDownloadState: (handler) => ((deliver = handler), () => {}) };
  const model = createPageModel(host, {
    location: { hash: steps.hash ?? "" },
    addEventListener: () => {},
    removeEventListener: () => {},
  });
  model.connect();
  if (steps.url !== undefined) model.actions.onUrlChange(steps.url);
  for (const p of steps.payloads ?? []) deliver(p);
  return renderToString(h(PageRoot, { model }));
}

const noop = () => {};
const started = { type: "started", id: 1, logPath: "/tmp/Кадрон-developer.log" };

describe("link row", () => {
  it.each([
    { url: "", isDownloading: false, label: "Скачать", buttonDisabled: true, inputDisabled: false },
    { url: "   ", isDownloading: false, label: "Скачать", buttonDisabled: true, inputDisabled: false },
    { url: "  https://x  ", isDownloading: false, label: "Скачать", buttonDisabled: false, inputDisabled: false },
    { url: "", isDownloading: true, label: "Отмена", buttonDisabled: false, inputDisabled: true },
  ])("link $url, downloading $isDownloading", ({ url, isDownloading, label, buttonDisabled, inputDisabled }) => {
    const html = renderToString(
      h(UrlInputRow, { url, isDownloading, onUrlChange: noop, onStart: noop, onCancel: noop }),
    );
    const input = html.match(/<input[^>]*>/)?.[0] ?? "";
    const button = html.match(/<button[^>]*>([^<]*)<\/button>/);
    if (url !== "") expect(input).toContain(`value="${url}"`);
    expect(input).toContain('placeholder="Укажите ссылку на видео"');
    expect(input.includes("disabled")).toBe(inputDisabled);
    expect(button?.[1]).toBe(label);
    expect(button?.[0].includes("disabled")).toBe(buttonDisabled);
  });
});

describe("download screen", () => {
  it("idle: heading, link row and the status in the result panel", () => {
    const html = pageAfter({});
    expect(html).toContain("Кадрон");
    expect(html).toContain("Скачивание видео");
    expect(html).toContain("url-input");
    expect(html).toContain("Вставьте ссылку, чтобы начать загрузку");
    expect(html).not.toContain("progress-panel");
  });

  it("downloading: progress panel only, with percent, time and speed", () => {
    const html = pageAfter({
      url: "u",
      payloads: [
        started,
        { type: "status", id: 1, message: "Загрузка…" },
        { type: "progress", id: 1, percent: 12.25, etaSeconds: 3661, speedBytes: 1572864 },
      ],
    });
    expect(html).not.toContain("result-panel");
    for (const text of ["Загрузка…", "12.3%", "Осталось: 01:01:01", "Скорость: 1.5 MB/s", "width:12.25%", "Отмена"]) {
      expect(html).toContain(text);
    }
  });

  it("saved: no link row; the path and the button", () => {
    const html = pageAfter({
      payloads: [started, { type: "completed", id: 1, message: "Загрузка завершена", outputPath: "/d/<v>.mp4" }],
    });
    expect(html).not.toContain("url-input");
    expect(html).toContain("Загрузка завершена:");
    expect(html).toContain("/d/&lt;v>.mp4");
    expect(html).toContain("Скачать другое видео");
  });

  it("completed without a path brings the link row back with the message as status", () => {
    const html = pageAfter({
      payloads: [started, { type: "completed", id: 1, message: "Загрузка завершена", outputPath: null }],
    });
    expect(html).toContain("url-input");
    expect(html).not.toContain("Загрузка завершена:");
    expect(html).toContain("Загрузка завершена");
  });

  it("failed: the title as status and the message as error line", () => {
    const html = pageAfter({
      payloads: [started, { type: "failed", id: 1, title: "Ошибка при загрузке", message: "Видео недоступно." }],
    });
    expect(html).toMatch(/status-line">Ошибка при загрузке</);
    expect(html).toMatch(/error-line">Видео недоступно\.</);
  });

  it("the log route shows the log screen instead", () => {
    const html = pageAfter({ hash: "#/log" });
    expect(html).toContain("Лог Кадрон");
    expect(html).not.toContain("url-input");
  });
});

describe("result panel", () => {
  it("shows an error under the saved file without hiding it", () => {
    const html = renderToString(
      h(ResultPanel, {
        isDownloading: false,
        statusMessage: "Загрузка завершена",
        errorMessage: "Файл не найден",
        downloadedFilePath: "/d/v.mp4",
        onRevealFile: noop,
        onDownloadAnother: noop,
      }),
    );
    expect(html).toMatch(/\/d\/v\.mp4<\/button>.*Скачать другое видео<\/button><p class="error-line">Файл не найден</s);
  });

  it("renders nothing while a download runs", () => {
    const props = { statusMessage: "s", errorMessage: "e", downloadedFilePath: null, onRevealFile: noop, onDownloadAnother: noop };
    expect(renderToString(h(ResultPanel, { ...props, isDownloading: true }))).toBe("");
  });
});

describe("log screen", () => {
  const render = (logLines: string[], logPath: string | null) =>
    renderToString(h(LogScreen, { logLines, logPath, onClose: noop, onRevealLogFile: noop }));

  it("empty: placeholder text, copy disabled, no file button", () => {
    const html = render([], null);
    expect(html).toContain("Лог пока пуст");
    expect(html).toMatch(/<button[^>]*disabled[^>]*>Скопировать лог</);
    expect(html).not.toContain("Открыть файл лога");
  });

  it("a log whose text is empty (one empty line) shows the placeholder too", () => {
    const html = render([""], null);
    expect(html).toContain("Лог пока пуст");
    expect(html).not.toContain("log-line");
  });

  it("with lines: the lines as they are, copy enabled, file button while the path is known", () => {
    const html = render(["[stdout] a  b", "", "[stderr] <c>"], "/tmp/l.log");
    expect(html).toMatch(
      /<div class="log-line"[^>]*>\[stdout\] a {2}b<\/div><div class="log-line"[^>]*><\/div><div class="log-line"[^>]*>\[stderr\] &lt;c><\/div>/,
    );
    expect(html).not.toContain("Лог пока пуст");
    expect(html).toMatch(/<button[^>]*>Открыть файл лога<\/button><button[^>]*>Скопировать лог</);
    expect(html).not.toMatch(/disabled[^>]*>Скопировать лог/);
  });

  it("draws only the first lines of a long log, the rest as space of one row per line", () => {
    const lines = Array.from({ length: 100_000 }, (_, i) => `[stdout] line ${i}`);
    const html = render(lines, null);
    const drawn = [...html.matchAll(/<div class="log-line" data-line="(\d+)">([^<]*)<\/div>/g)];
    expect(drawn.length).toBeGreaterThan(20);
    expect(drawn.length).toBeLessThan(200);
    drawn.forEach(([, index, text], k) => {
      expect(Number(index)).toBe(k);
      expect(text).toBe(`[stdout] line ${k}`);
    });
    expect(html).toContain(`padding-bottom:${(100_000 - drawn.length) * 24}px`);
  });

  it("the close button is named for assistive technology and hides its cross", () => {
    const html = render([], null);
    expect(html).toMatch(/aria-label="Закрыть лог"[^>]*title="Закрыть лог"/);
    expect(html).toContain('aria-hidden="true"');
  });
});

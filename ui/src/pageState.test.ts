import { describe, expect, it } from "vitest";
import {
  appendLogLine,
  handleDownloadPayload,
  handleDownloadPayloads,
  hintForLogLine,
  initialState,
  isStalePayload,
  prepareForStart,
  resetScreen,
  startFailed,
  type PageState,
} from "./pageState";

const fresh = initialState("/");

// A page in the middle of download 7, with something in every field.
const following7: PageState = {
  ...fresh,
  url: " https://example.org/v ",
  isDownloading: true,
  statusMessage: "Загрузка…",
  errorMessage: "Старая ошибка",
  progressPercent: 42,
  etaSeconds: 12.5,
  speedBytes: 2048,
  logLines: ["[stdout] first"],
  logPath: "/tmp/Кадрон-developer.log",
  currentDownloadId: 7,
};

const applyAll = (state: PageState, payloads: unknown[]): PageState =>
  payloads.reduce<PageState>((s, p) => handleDownloadPayload(s, p), state);

describe("handleDownloadPayload", () => {
  it.each<{ name: string; before: PageState; payload: unknown; changes: Partial<PageState> }>([
    {
      name: "started takes the id and the log path and clears error and file",
      before: { ...prepareForStart(fresh), errorMessage: "x", downloadedFilePath: "/old" },
      payload: { type: "started", id: 1, logPath: "/tmp/log" },
      changes: { currentDownloadId: 1, isDownloading: true, errorMessage: null, downloadedFilePath: null, logPath: "/tmp/log" },
    },
    {
      name: "status replaces the status line",
      before: following7,
      payload: { type: "status", id: 7, message: "Завершение…" },
      changes: { statusMessage: "Завершение…" },
    },
    {
      name: "progress sets all three numbers",
      before: following7,
      payload: { type: "progress", id: 7, percent: 55.5, etaSeconds: 0, speedBytes: 1.5 },
      changes: { progressPercent: 55.5, etaSeconds: 0, speedBytes: 1.5 },
    },
    {
      name: "progress with numbers sent as null (not finite) reads them as unknown",
      before: following7,
      payload: { type: "progress", id: 7, percent: 10, etaSeconds: null, speedBytes: null },
      changes: { progressPercent: 10, etaSeconds: 0, speedBytes: 0 },
    },
    {
      name: "log appends with its source and, after progress, leaves the status alone",
      before: following7,
      payload: { type: "log", id: 7, source: "stderr", line: "[download] Retrying (1/3)" },
      changes: { logLines: ["[stdout] first", "[stderr] [download] Retrying (1/3)"] },
    },
    {
      name: "completed ends the download with the file, full bar and a result line",
      before: following7,
      payload: { type: "completed", id: 7, message: "Загрузка завершена", outputPath: "/home/u/Downloads/v.mp4" },
      changes: {
        isDownloading: false,
        statusMessage: "Загрузка завершена",
        downloadedFilePath: "/home/u/Downloads/v.mp4",
        errorMessage: null,
        progressPercent: 100,
        logLines: ["[stdout] first", "[result] Загрузка завершена"],
        currentDownloadId: null,
      },
    },
    {
      name: "completed with a null path ends without a file",
      before: following7,
      payload: { type: "completed", id: 7, message: "Загрузка завершена", outputPath: null },
      changes: {
        isDownloading: false,
        statusMessage: "Загрузка завершена",
        downloadedFilePath: null,
        errorMessage: null,
        progressPercent: 100,
        logLines: ["[stdout] first", "[result] Загрузка завершена"],
        currentDownloadId: null,
      },
    },
    {
      name: "cancelled ends the download and zeroes the numbers",
      before: following7,
      payload: { type: "cancelled", id: 7, message: "Отменено" },
      changes: {
        isDownloading: false,
        statusMessage: "Отменено",
        downloadedFilePath: null,
        errorMessage: null,
        progressPercent: 0,
        etaSeconds: 0,
        speedBytes: 0,
        logLines: ["[stdout] first", "[result] Отменено"],
        currentDownloadId: null,
      },
    },
    {
      name: "failed shows title and message and keeps the numbers",
      before: following7,
      payload: { type: "failed", id: 7, title: "Ошибка при загрузке", message: "Видео недоступно." },
      changes: {
        isDownloading: false,
        statusMessage: "Ошибка при загрузке",
        errorMessage: "Видео недоступно.",
        downloadedFilePath: null,
        logLines: ["[stdout] first", "[error] Видео недоступно."],
        currentDownloadId: null,
      },
    },
  ])("$name", ({ before, payload, changes }) => {
    expect(handleDownloadPayload(before, payload)).toEqual({ ...before, ...changes });
  });

  it.each<{ name: string; payload: unknown }>([
    { name: "progress of another download", payload: { type: "progress", id: 8, percent: 99, etaSeconds: 1, speedBytes: 1 } },
    { name: "status of an older download", payload: { type: "status", id: 6, message: "чужой" } },
    { name: "log of another download", payload: { type: "log", id: 8, source: "stdout", line: "Extracting URL" } },
    { name: "completed of another download", payload: { type: "completed", id: 8, message: "m", outputPath: "/x" } },
    { name: "cancelled of another download", payload: { type: "cancelled", id: 8, message: "Отменено" } },
    { name: "failed of another download", payload: { type: "failed", id: 8, title: "t", message: "m" } },
    { name: "an unknown type", payload: { type: "paused", id: 7 } },
    { name: "a payload without type", payload: { id: 7, message: "m" } },
    { name: "a status without its message", payload: { type: "status", id: 7 } },
    { name: "a payload without id", payload: { type: "status", message: "m" } },
    { name: "not an object", payload: "started" },
    { name: "null", payload: null },
  ])("ignores $name", ({ payload }) => {
    expect(handleDownloadPayload(following7, payload)).toBe(following7);
  });

  it("takes a started of another id and follows it from then on", () => {
    const s = applyAll(following7, [
      { type: "started", id: 8, logPath: "/tmp/new.log" },
      { type: "progress", id: 7, percent: 80, etaSeconds: 3, speedBytes: 9 },
      { type: "status", id: 8, message: "Запуск yt-dlp…" },
    ]);
    expect(s.currentDownloadId).toBe(8);
    expect(s.logPath).toBe("/tmp/new.log");
    expect(s.progressPercent).toBe(42);
    expect(s.statusMessage).toBe("Запуск yt-dlp…");
  });

  it.each([
    { type: "completed", id: 7, message: "Загрузка завершена", outputPath: "/f" },
    { type: "cancelled", id: 7, message: "Отменено" },
    { type: "failed", id: 7, title: "Ошибка при загрузке", message: "m" },
  ])("still appends a late log of the download that ended with $type", (final) => {
    const ended = handleDownloadPayload(following7, final);
    const s = handleDownloadPayload(ended, { type: "log", id: 7, source: "stderr", line: "late line" });
    expect(s.logLines.at(-1)).toBe("[stderr] late line");
    expect(s.logLines).toHaveLength(following7.logLines.length + 2);
  });

  it("takes payloads of any id while no download is followed", () => {
    const s = handleDownloadPayload(fresh, { type: "status", id: 99, message: "чей-то" });
    expect(s.statusMessage).toBe("чей-то");
  });

  it("runs a whole download from start to the saved file", () => {
    const s = applyAll(prepareForStart({ ...fresh, url: "u" }), [
      { type: "started", id: 1, logPath: "/tmp/l" },
      { type: "log", id: 1, source: "stdout", line: "[bootstrap] using embedded yt-dlp (bundled at compile time)" },
      { type: "log", id: 1, source: "stdout", line: "[youtube] Extracting URL: u" },
      { type: "status", id: 1, message: "Загрузка…" },
      { type: "progress", id: 1, percent: 50, etaSeconds: 10, speedBytes: 1000 },
      { type: "completed", id: 1, message: "Загрузка завершена", outputPath: "/d/v.mp4" },
    ]);
    expect(s).toEqual({
      ...fresh,
      url: "u",
      statusMessage: "Загрузка завершена",
      progressPercent: 100,
      etaSeconds: 10,
      speedBytes: 1000,
      downloadedFilePath: "/d/v.mp4",
      logLines: [
        "[stdout] [bootstrap] using embedded yt-dlp (bundled at compile time)",
        "[stdout] [youtube] Extracting URL: u",
        "[result] Загрузка завершена",
      ],
      logPath: "/tmp/l",
      currentDownloadId: null,
    });
  });
});

describe("isStalePayload", () => {
  it.each([
    { current: null, type: "progress", id: 3, stale: false },
    { current: 7, type: "progress", id: 7, stale: false },
    { current: 7, type: "progress", id: 8, stale: true },
    { current: 7, type: "log", id: 6, stale: true },
    { current: 7, type: "started", id: 8, stale: false },
    { current: 7, type: "started", id: 6, stale: false },
  ])("current $current, $type of $id: stale $stale", ({ current, type, id, stale }) => {
    expect(isStalePayload({ ...fresh, currentDownloadId: current }, { type, id })).toBe(stale);
  });
});

describe("hint rule", () => {
  it.each([
    { line: "[generic] Extracting URL: https://x", hint: "Подготавливаем запрос к видео..." },
    { line: "[youtube] abc: Downloading webpage", hint: "Сайт отвечает медленно, получаем страницу видео..." },
    { line: "[download] Got error. Retrying (1/10)...", hint: "Сайт не ответил вовремя, повторяем запрос..." },
    { line: "Retrying after Extracting URL", hint: "Подготавливаем запрос к видео..." },
    { line: "Downloading webpage, Retrying", hint: "Сайт отвечает медленно, получаем страницу видео..." },
    { line: "extracting url", hint: null },
    { line: "retrying", hint: null },
    { line: "", hint: null },
  ])("$line -> $hint", ({ line, hint }) => {
    expect(hintForLogLine(line)).toBe(hint);
  });

  const retry = { type: "log", id: 7, source: "stderr", line: "Retrying (2/10)" };

  it.each([
    { percent: 0, status: "Сайт не ответил вовремя, повторяем запрос..." },
    { percent: 0.1, status: "Загрузка…" },
    { percent: 100, status: "Загрузка…" },
  ])("with progress $percent the status becomes $status", ({ percent, status }) => {
    const s = handleDownloadPayload({ ...following7, progressPercent: percent }, retry);
    expect(s.statusMessage).toBe(status);
    expect(s.logLines.at(-1)).toBe("[stderr] Retrying (2/10)");
  });

  it("tests the raw line, not the source prefix", () => {
    const s = handleDownloadPayload(
      { ...following7, progressPercent: 0 },
      { type: "log", id: 7, source: "Retrying", line: "plain" },
    );
    expect(s.statusMessage).toBe("Загрузка…");
  });

  it("is overridden by a later status payload", () => {
    const s = applyAll({ ...following7, progressPercent: 0 }, [retry, { type: "status", id: 7, message: "Загрузка…" }]);
    expect(s.statusMessage).toBe("Загрузка…");
  });
});

describe("screen changes outside payloads", () => {
  it("prepareForStart clears the previous download but not the link or the followed id", () => {
    const done: PageState = { ...following7, isDownloading: false, downloadedFilePath: "/f" };
    expect(prepareForStart(done)).toEqual({
      ...done,
      errorMessage: null,
      downloadedFilePath: null,
      progressPercent: 0,
      etaSeconds: 0,
      speedBytes: 0,
      logLines: [],
      logPath: null,
      statusMessage: "Получение информации о видео...",
    });
  });

  it("a failed start ends the download with the host's text", () => {
    expect(startFailed(following7, "Загрузка уже выполняется")).toEqual({
      ...following7,
      isDownloading: false,
      statusMessage: "Ошибка при загрузке",
      errorMessage: "Загрузка уже выполняется",
    });
  });

  it("resetScreen returns to the start state but keeps the screen", () => {
    expect(resetScreen({ ...following7, route: "/log", downloadedFilePath: "/f" })).toEqual(initialState("/log"));
  });
});

describe("handleDownloadPayloads", () => {
  const log = (id: number, line: string, source = "stdout") => ({ type: "log", id, source, line });
  it.each<{ name: string; before: PageState; payloads: unknown[] }>([
    {
      name: "hints of a run count until progress, not after",
      before: { ...following7, progressPercent: 0 },
      payloads: [
        log(7, "[generic] Extracting URL: x"),
        log(7, "plain"),
        log(7, "Retrying (1/3)...", "stderr"),
        log(7, "plain again"),
        { type: "status", id: 7, message: "Загрузка…" },
        { type: "progress", id: 7, percent: 0.1, etaSeconds: 9, speedBytes: 10 },
        log(7, "Retrying (2/3)..."),
        log(7, "[download] 1%"),
      ],
    },
    {
      name: "other downloads and malformed payloads inside a run are dropped",
      before: following7,
      payloads: [log(7, "a"), log(8, "not ours"), { type: "log", id: 7 }, null, log(7, "b"), { type: "nope", id: 7 }, log(7, "c")],
    },
    {
      name: "a new start inside a run, then the old download's lines are stale",
      before: following7,
      payloads: [log(7, "a"), { type: "started", id: 8, logPath: "/tmp/8" }, log(7, "old"), log(8, "new")],
    },
    {
      name: "the final payload inside a run, then late lines are still taken",
      before: following7,
      payloads: [log(7, "a"), { type: "failed", id: 7, title: "Ошибка при загрузке", message: "m" }, log(7, "late"), log(9, "any")],
    },
    {
      name: "a fresh page takes every id until a start",
      before: fresh,
      payloads: [log(3, "Downloading webpage"), log(4, "x"), { type: "started", id: 5, logPath: "/l" }, log(4, "y"), log(5, "z")],
    },
  ])("$name: the same as one by one", ({ before, payloads }) => {
    const given = [...before.logLines];
    expect(handleDownloadPayloads(before, payloads)).toEqual(applyAll(before, payloads));
    expect(handleDownloadPayloads(before, payloads, 1, payloads.length - 1)).toEqual(
      applyAll(before, payloads.slice(1, -1)),
    );
    expect(before.logLines).toEqual(given);
  });
});

describe("log growth", () => {
  it("copies a log it did not make, then extends its own log in place", () => {
    const given = ["[stdout] first"];
    const start = { ...initialState("/"), logLines: given };
    const one = appendLogLine(start, "[stdout] second");
    expect(given).toEqual(["[stdout] first"]);
    expect(one.logLines).toEqual(["[stdout] first", "[stdout] second"]);
    const two = appendLogLine(one, "[stdout] third");
    expect(two.logLines).toBe(one.logLines);
    expect(two.logLines).toEqual(["[stdout] first", "[stdout] second", "[stdout] third"]);
  });

  it("keeps every line of a long burst in order", () => {
    let s = initialState("/");
    for (let i = 0; i < 50000; i++) s = appendLogLine(s, `line ${i}`);
    expect(s.logLines).toHaveLength(50000);
    expect(s.logLines[0]).toBe("line 0");
    expect(s.logLines[49999]).toBe("line 49999");
  });

  it("starts a fresh log for a new download", () => {
    const before = appendLogLine(initialState("/"), "[stdout] old");
    const reset = resetScreen(before);
    const next = appendLogLine(reset, "[stdout] new");
    expect(next.logLines).toEqual(["[stdout] new"]);
    expect(before.logLines).toEqual(["[stdout] old"]);
  });
});

import { describe, expect, it } from "vitest";
import { fakeHost, fakeWindow } from "./fakeHost";
import { createPageModel } from "./pageModel";

function setup(hash = "") {
  const h = fakeHost();
  const w = fakeWindow(hash);
  const model = createPageModel(h.host, w.win);
  const disconnect = model.connect();
  return { ...h, ...w, model, disconnect, state: () => model.getState() };
}

const started = (id: number) => ({ type: "started", id, logPath: `/tmp/log-${id}` });

describe("start", () => {
  it("refuses a link of spaces without sending anything", () => {
    const t = setup();
    t.model.actions.onUrlChange("   ");
    const before = t.state();
    t.model.actions.onStart();
    expect(t.calls).toEqual([]);
    expect(t.state()).toEqual({ ...before, errorMessage: "Укажите ссылку на видео" });
  });

  it("sends the trimmed link, keeps the typed one and waits for the host to say it started", () => {
    const t = setup();
    t.model.actions.onUrlChange("  https://example.org/v \n");
    t.model.actions.onStart();
    expect(t.calls.map((c) => [c.command, c.arg])).toEqual([["start_download", "https://example.org/v"]]);
    expect(t.state()).toMatchObject({
      url: "  https://example.org/v \n",
      isDownloading: false,
      statusMessage: "Получение информации о видео...",
    });
    t.emit(started(1));
    expect(t.state()).toMatchObject({ isDownloading: true, currentDownloadId: 1, logPath: "/tmp/log-1" });
  });

  it.each(["started first", "reply first"])("gives the same state whichever comes first: %s", async (order) => {
    const t = setup();
    t.model.actions.onUrlChange("u");
    t.model.actions.onStart();
    if (order === "started first") t.emit(started(3));
    t.calls[0].resolve();
    await t.model.settled();
    if (order === "reply first") t.emit(started(3));
    expect(t.state()).toMatchObject({
      isDownloading: true,
      currentDownloadId: 3,
      statusMessage: "Получение информации о видео...",
      errorMessage: null,
    });
  });

  it("shows the host's refusal of a second start while the first download goes on", async () => {
    const t = setup();
    t.model.actions.onUrlChange("u");
    t.model.actions.onStart();
    t.model.actions.onStart();
    expect(t.calls.map((c) => c.command)).toEqual(["start_download", "start_download"]);
    t.emit(started(1));
    t.calls[0].resolve();
    t.calls[1].reject("Загрузка уже выполняется");
    await t.model.settled();
    expect(t.state()).toMatchObject({
      isDownloading: false,
      statusMessage: "Ошибка при загрузке",
      errorMessage: "Загрузка уже выполняется",
      currentDownloadId: 1,
    });
    t.emit({ type: "status", id: 1, message: "Загрузка…" });
    expect(t.state().statusMessage).toBe("Загрузка…");
    t.emit({ type: "completed", id: 1, message: "Загрузка завершена", outputPath: "/d/v.mp4" });
    expect(t.state()).toMatchObject({ downloadedFilePath: "/d/v.mp4", errorMessage: null, currentDownloadId: null });
  });

  it("does nothing while a download runs, whatever the link", () => {
    const t = setup();
    t.model.actions.onUrlChange("https://example.org/v");
    t.model.actions.onStart();
    t.emit(started(1));
    t.emit({ type: "log", id: 1, source: "stdout", line: "x" });
    const running = t.state();
    for (const url of ["https://example.org/other", "   "]) {
      t.model.actions.onUrlChange(url);
      t.model.actions.onStart();
    }
    expect(t.calls.map((c) => c.command)).toEqual(["start_download"]);
    expect(t.state()).toEqual({ ...running, url: "   " });
  });

  it.each([
    { failure: "Загрузка уже выполняется", text: "Загрузка уже выполняется" },
    { failure: new Error("мост закрыт"), text: "мост закрыт" },
    { failure: 42, text: "42" },
  ])("turns a failure into text: $text", async ({ failure, text }) => {
    const t = setup();
    t.model.actions.onUrlChange("u");
    t.model.actions.onStart();
    t.calls[0].reject(failure);
    await t.model.settled();
    expect(t.state().errorMessage).toBe(text);
  });

  it("treats a command that throws at once like one that fails", async () => {
    const t = setup();
    t.host.startDownload = () => {
      throw new Error("нет моста");
    };
    t.model.actions.onUrlChange("u");
    t.model.actions.onStart();
    await t.model.settled();
    expect(t.state()).toMatchObject({ statusMessage: "Ошибка при загрузке", errorMessage: "нет моста" });
  });
});

describe("cancel and reveal", () => {
  it("a failed cancel sets only the error, which the final payload then clears", async () => {
    const t = setup();
    t.emit(started(5));
    const before = t.state();
    t.model.actions.onCancel();
    expect(t.calls.map((c) => c.command)).toEqual(["cancel_download"]);
    t.calls[0].reject("Нет активной загрузки");
    await t.model.settled();
    expect(t.state()).toEqual({ ...before, errorMessage: "Нет активной загрузки" });
    t.emit({ type: "cancelled", id: 5, message: "Отменено" });
    expect(t.state()).toMatchObject({ isDownloading: false, statusMessage: "Отменено", errorMessage: null });
  });

  it("a successful cancel changes nothing until the payload", async () => {
    const t = setup();
    t.emit(started(5));
    const before = t.state();
    t.model.actions.onCancel();
    t.calls[0].resolve();
    await t.model.settled();
    expect(t.state()).toBe(before);
  });

  it.each(["onRevealFile", "onRevealLogFile"] as const)("%s asks the host and keeps its failure", async (action) => {
    const t = setup();
    t.emit(started(2));
    t.emit({ type: "completed", id: 2, message: "Загрузка завершена", outputPath: "/d/очень длинное имя.mp4" });
    t.model.actions[action]("/d/очень длинное имя.mp4");
    expect(t.calls.map((c) => [c.command, c.arg])).toEqual([["reveal_downloaded_file", "/d/очень длинное имя.mp4"]]);
    t.calls[0].reject("Файл не найден");
    await t.model.settled();
    expect(t.state()).toMatchObject({ errorMessage: "Файл не найден", downloadedFilePath: "/d/очень длинное имя.mp4" });
  });

  it("download another clears the screen for the next link", () => {
    const t = setup();
    t.model.actions.onUrlChange("u");
    t.emit(started(2));
    t.emit({ type: "completed", id: 2, message: "Загрузка завершена", outputPath: "/d/v.mp4" });
    t.model.actions.onDownloadAnother();
    expect(t.state()).toMatchObject({
      url: "",
      downloadedFilePath: null,
      logLines: [],
      logPath: null,
      statusMessage: "Вставьте ссылку, чтобы начать загрузку",
      currentDownloadId: null,
    });
  });
});

describe("routes", () => {
  it.each([
    { hash: "#/log", route: "/log" },
    { hash: "#/", route: "/" },
    { hash: "", route: "/" },
  ])("starts on $route for the fragment $hash", ({ hash, route }) => {
    expect(setup(hash).state().route).toBe(route);
  });

  it("opens the log from the menu and closes it back without touching the download", () => {
    const t = setup();
    t.emit(started(4));
    t.emit({ type: "progress", id: 4, percent: 30, etaSeconds: 20, speedBytes: 5000 });
    const running = t.state();
    t.openLogFromMenu();
    expect(t.win.location.hash).toBe("#/log");
    expect(t.state()).toEqual({ ...running, route: "/log" });
    t.emit({ type: "log", id: 4, source: "stdout", line: "more" });
    expect(t.state().logLines.at(-1)).toBe("[stdout] more");
    t.model.actions.onClose();
    expect(t.win.location.hash).toBe("#/");
    expect(t.state()).toMatchObject({ route: "/", isDownloading: true, progressPercent: 30 });
  });

  it("follows fragment changes made elsewhere", () => {
    const t = setup("#/log");
    t.goTo("#/");
    expect(t.state().route).toBe("/");
    t.goTo("#/log");
    expect(t.state().route).toBe("/log");
  });

  it("stops listening when disconnected", () => {
    const t = setup();
    expect([t.listeners.state.size, t.listeners.route.size, t.fragmentListeners.size]).toEqual([1, 1, 1]);
    t.disconnect();
    expect([t.listeners.state.size, t.listeners.route.size, t.fragmentListeners.size]).toEqual([0, 0, 0]);
  });
});

describe("a burst of payloads", () => {
  // A clock that moves 1 ms per look, and later tasks that the test runs one at a time.
  function slicedSetup() {
    const h = fakeHost();
    const w = fakeWindow();
    let clock = 0;
    const tasks: (() => void)[] = [];
    const model = createPageModel(h.host, w.win, {
      sliceMs: 8,
      now: () => clock++,
      later: (run) => tasks.push(run),
    });
    model.connect();
    const seen: number[] = [];
    model.subscribe((s) => seen.push(s.logLines.length));
    const runTask = () => tasks.shift()?.();
    return { ...h, model, seen, tasks, runTask };
  }
  const burst = (t: ReturnType<typeof slicedSetup>, n: number) => {
    t.emit(started(1));
    for (let i = 0; i < n; i++) t.emit({ type: "log", id: 1, source: "stdout", line: `line ${i}` });
  };

  it("is applied in slices across tasks, in order, all of it", async () => {
    const t = slicedSetup();
    burst(t, 5000);
    expect(t.seen).toEqual([]);
    await Promise.resolve();
    // The first slice at the end of the task that brought the burst, the rest in later tasks.
    expect(t.seen).toHaveLength(1);
    expect(t.seen[0]).toBeGreaterThan(0);
    expect(t.seen[0]).toBeLessThan(5000);
    while (t.tasks.length > 0) t.runTask();
    expect(t.seen.at(-1)).toBe(5000);
    expect(t.seen.length).toBeGreaterThan(2);
    expect(t.seen).toEqual([...t.seen].sort((a, b) => a - b));
    const lines = t.model.getState().logLines;
    expect(lines.every((line, i) => line === `[stdout] line ${i}`)).toBe(true);
  });

  it("is all in the state the page reads, before it is drawn", () => {
    const t = slicedSetup();
    burst(t, 3000);
    expect(t.model.getState()).toMatchObject({ isDownloading: true, currentDownloadId: 1 });
    expect(t.model.getState().logLines).toHaveLength(3000);
  });

  it("is applied before what the user does next: a start over a waiting \"started\" does nothing", async () => {
    const t = slicedSetup();
    t.model.actions.onUrlChange("u");
    t.model.actions.onStart();
    burst(t, 3000);
    await Promise.resolve();
    t.model.actions.onStart();
    expect(t.calls.map((c) => c.command)).toEqual(["start_download"]);
    expect(t.seen.at(-1)).toBe(3000);
  });

  it("is applied before a command's reply that comes while part of it waits", async () => {
    const t = slicedSetup();
    t.model.actions.onUrlChange("u");
    t.model.actions.onStart();
    t.model.actions.onStart();
    burst(t, 3000);
    t.emit({ type: "status", id: 1, message: "Загрузка…" });
    await Promise.resolve();
    t.calls[1].reject("Загрузка уже выполняется");
    await Promise.resolve();
    await Promise.resolve();
    expect(t.model.getState()).toMatchObject({
      isDownloading: false,
      statusMessage: "Ошибка при загрузке",
      errorMessage: "Загрузка уже выполняется",
    });
    expect(t.model.getState().logLines).toHaveLength(3000);
  });

  it("is waited for by settled()", async () => {
    const h = fakeHost();
    const model = createPageModel(h.host, fakeWindow().win, { sliceMs: 0 });
    model.connect();
    const seen: number[] = [];
    model.subscribe((s) => seen.push(s.logLines.length));
    h.emit(started(1));
    for (let i = 0; i < 2000; i++) h.emit({ type: "log", id: 1, source: "stdout", line: `${i}` });
    await model.settled();
    expect(seen.at(-1)).toBe(2000);
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { failureText, host, invoke, listen, type KadronBridge } from "./bridge";

const global = globalThis as { kadron?: unknown };

afterEach(() => {
  delete global.kadron;
});

describe("without the application", () => {
  it("commands fail with a text saying so", async () => {
    await expect(invoke("start_download", { url: "u" })).rejects.toBe(
      "Страница открыта вне приложения: команды Кадрона недоступны",
    );
  });

  it("listening delivers nothing, not even from a bridge that appears later, and can be stopped", () => {
    const delivered: unknown[] = [];
    const stop = listen("download://state", (p) => delivered.push(p));
    const handlers: ((p: unknown) => void)[] = [];
    global.kadron = {
      invoke: () => Promise.resolve(null),
      listen: (_e: string, handler: (p: unknown) => void) => (handlers.push(handler), () => {}),
    };
    for (const handler of handlers) handler({ type: "status", id: 1, message: "m" });
    expect(handlers).toEqual([]);
    expect(delivered).toEqual([]);
    expect(() => stop()).not.toThrow();
  });

  it("an object without the two functions counts as absent", async () => {
    const delivered: unknown[] = [];
    // Half a bridge: it would deliver at once if it were asked.
    global.kadron = {
      invoke: 1,
      listen: (_e: string, handler: (p: unknown) => void) => (handler({ type: "status", id: 1, message: "m" }), () => {}),
    };
    await expect(invoke("cancel_download", {})).rejects.toMatch(/вне приложения/);
    listen("download://state", (p) => delivered.push(p));
    expect(delivered).toEqual([]);
  });
});

describe("with the application's bridge", () => {
  function install(overrides: Partial<KadronBridge> = {}) {
    const bridge = {
      invoke: vi.fn((_c: string, _a: Record<string, unknown>) => Promise.resolve(null)),
      listen: vi.fn((_e: string, _h: (p: unknown) => void) => () => {}),
      ...overrides,
    };
    global.kadron = bridge;
    return bridge;
  }

  it.each([
    { name: "start", run: () => host.startDownload("https://x"), command: "start_download", args: { url: "https://x" } },
    { name: "cancel", run: () => host.cancelDownload(), command: "cancel_download", args: {} },
    { name: "reveal", run: () => host.revealDownloadedFile("/d/v.mp4"), command: "reveal_downloaded_file", args: { path: "/d/v.mp4" } },
  ])("$name calls $command", async ({ run, command, args }) => {
    const bridge = install();
    await expect(run()).resolves.toBeNull();
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith(command, args);
  });

  it("passes the host's failure text on unchanged", async () => {
    install({ invoke: () => Promise.reject("Загрузка уже выполняется") });
    await expect(host.startDownload("u")).rejects.toBe("Загрузка уже выполняется");
  });

  it("turns a bridge that throws into a failed command", async () => {
    install({
      invoke: () => {
        throw new Error("канал закрыт");
      },
    });
    await expect(host.cancelDownload()).rejects.toThrow("канал закрыт");
  });

  it("subscribes to the two events and hands the stop function back", () => {
    const stops = { "download://state": vi.fn(), "app://route/log": vi.fn() };
    const handlers = new Map<string, (p: unknown) => void>();
    install({
      listen: (event, handler) => {
        handlers.set(event, handler);
        return stops[event as keyof typeof stops];
      },
    });
    const payloads: unknown[] = [];
    let routed = 0;
    const stopState = host.onDownloadState((p) => payloads.push(p));
    const stopRoute = host.onRouteLog(() => routed++);
    handlers.get("download://state")?.({ type: "status", id: 1, message: "m" });
    handlers.get("app://route/log")?.(null);
    expect(payloads).toEqual([{ type: "status", id: 1, message: "m" }]);
    expect(routed).toBe(1);
    stopState();
    stopRoute();
    expect(stops["download://state"]).toHaveBeenCalledOnce();
    expect(stops["app://route/log"]).toHaveBeenCalledOnce();
  });

  it("a refused subscription is not reported", () => {
    install({
      listen: () => {
        throw new Error("нельзя");
      },
    });
    const stop = listen("download://state", () => {});
    expect(() => stop()).not.toThrow();
  });
});

describe("failureText", () => {
  it.each([
    { failure: "Текст хоста", text: "Текст хоста" },
    { failure: new Error("сообщение"), text: "сообщение" },
    { failure: null, text: "null" },
    { failure: 7, text: "7" },
  ])("$failure -> $text", ({ failure, text }) => {
    expect(failureText(failure)).toBe(text);
  });
});

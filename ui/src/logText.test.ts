import { describe, expect, it, vi } from "vitest";
import { copyLog, logText } from "./logText";

describe("log text", () => {
  it.each([
    { lines: [], text: "" },
    { lines: ["[stdout] one"], text: "[stdout] one" },
    { lines: ["[stdout] one", "[stderr] two"], text: "[stdout] one\n[stderr] two" },
    { lines: ["a  b", "", "c"], text: "a  b\n\nc" },
  ])("$lines", ({ lines, text }) => {
    expect(logText(lines)).toBe(text);
  });
});

describe("copyLog", () => {
  it("writes the lines joined by one line feed, none at the end", async () => {
    const write = vi.fn(async (_text: string) => {});
    await copyLog(["[stdout] one", "[result] Загрузка завершена"], write);
    expect(write).toHaveBeenCalledExactlyOnceWith("[stdout] one\n[result] Загрузка завершена");
  });

  it("writes nothing for an empty log", async () => {
    const write = vi.fn(async (_text: string) => {});
    await copyLog([], write);
    await copyLog([""], write);
    expect(write).not.toHaveBeenCalled();
  });

  it("swallows a refused write", async () => {
    await expect(copyLog(["x"], () => Promise.reject(new Error("denied")))).resolves.toBeUndefined();
  });
});

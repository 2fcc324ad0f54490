import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatEta, formatSpeed, percentText } from "./format";

describe("percentText", () => {
  it.each([
    [0, "0.0%"],
    [42, "42.0%"],
    [12.25, "12.3%"],
    [12.24, "12.2%"],
    [0.05, "0.1%"],
    [7.96, "8.0%"],
    [99.89, "99.9%"],
    [99.9, "Завершение..."],
    [99.95, "Завершение..."],
    [100, "Завершение..."],
    [150, "Завершение..."],
    [1234.5, "Завершение..."],
  ])("%s -> %s", (percent, text) => {
    expect(percentText(percent)).toBe(text);
  });

});

describe("under a system language that groups digits and writes a decimal comma", () => {
  // Russian number formatting everywhere a formatter could pick up the system's language.
  beforeEach(() => {
    const russian = Intl.NumberFormat;
    vi.spyOn(Number.prototype, "toLocaleString").mockImplementation(function (this: number, _l?, options?) {
      return new russian("ru-RU", options).format(this);
    });
    vi.spyOn(Intl, "NumberFormat").mockImplementation(function (_l?: unknown, options?: Intl.NumberFormatOptions) {
      return new russian("ru-RU", options);
    } as never);
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it("the stand-in does group and use a comma", () => {
    expect((1234.5).toLocaleString()).toBe("1\u00a0234,5");
    expect(new Intl.NumberFormat().format(1234.5)).toBe("1\u00a0234,5");
  });

  it.each([
    { text: () => percentText(-1234.56), want: "-1234.6%" },
    { text: () => percentText(12.25), want: "12.3%" },
    { text: () => formatSpeed(1073741823), want: "1024.0 MB/s" },
    { text: () => formatSpeed(1234 * 1073741824), want: "1234.0 GB/s" },
    { text: () => formatSpeed(1048575), want: "1024 KB/s" },
    { text: () => formatSpeed(1023.6), want: "1024 B/s" },
    { text: () => formatEta(3600 * 1234 + 61), want: "1234:01:01" },
  ])("$want", ({ text, want }) => {
    expect(text()).toBe(want);
  });
});

describe("formatEta", () => {
  it.each([
    [0, "00:00"],
    [0.4, "00:00"],
    [0.5, "00:01"],
    [59, "00:59"],
    [59.4, "00:59"],
    [59.5, "01:00"],
    [61, "01:01"],
    [3599, "59:59"],
    [3599.5, "01:00:00"],
    [3600, "01:00:00"],
    [3661, "01:01:01"],
    [86399, "23:59:59"],
    [86400, "24:00:00"],
    [360000, "100:00:00"],
    [-5, "00:00"],
    [-0.4, "00:00"],
    [Number.NaN, "00:00"],
  ])("%s -> %s", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe("formatSpeed", () => {
  it.each([
    [0, "—"],
    [-1, "—"],
    [Number.NaN, "—"],
    [0.4, "0 B/s"],
    [0.5, "1 B/s"],
    [512, "512 B/s"],
    [1023.4, "1023 B/s"],
    [1023.6, "1024 B/s"],
    [1024, "1 KB/s"],
    [1536, "2 KB/s"],
    [2560, "3 KB/s"],
    [1048575, "1024 KB/s"],
    [1048576, "1.0 MB/s"],
    [1572864, "1.5 MB/s"],
    [1101004.8, "1.1 MB/s"],
    [1073741823, "1024.0 MB/s"],
    [1073741824, "1.0 GB/s"],
    [1.25 * 1073741824, "1.3 GB/s"],
    [1024 * 1073741824, "1024.0 GB/s"],
  ])("%s -> %s", (bytes, text) => {
    expect(formatSpeed(bytes)).toBe(text);
  });
});

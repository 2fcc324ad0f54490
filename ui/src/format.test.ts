import { describe, expect, it } from "vitest";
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

  it("never groups digits or uses a comma", () => {
    // Values this large only reach the text before the finishing threshold when negative.
    expect(percentText(-1234.56)).toBe("-1234.6%");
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

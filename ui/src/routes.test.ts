import { describe, expect, it } from "vitest";
import { navigateTo, routeFromFragment } from "./routes";

describe("routeFromFragment", () => {
  it.each([
    ["#/log", "/log"],
    ["", "/"],
    ["#", "/"],
    ["#/", "/"],
    ["#/log/", "/"],
    ["#/LOG", "/"],
    ["#log", "/"],
    ["#/log?x", "/"],
  ])("%j -> %s", (fragment, route) => {
    expect(routeFromFragment(fragment)).toBe(route);
  });
});

describe("navigateTo", () => {
  // Counts writes, since a needless write would add a history entry.
  function fakeLocation(hash: string) {
    const writes: string[] = [];
    return {
      writes,
      get hash() {
        return hash;
      },
      set hash(value: string) {
        writes.push(value);
        hash = value;
      },
    };
  }

  it.each([
    { from: "", route: "/log" as const, writes: ["#/log"] },
    { from: "#/", route: "/log" as const, writes: ["#/log"] },
    { from: "#/log", route: "/log" as const, writes: [] },
    { from: "#/log", route: "/" as const, writes: ["#/"] },
    { from: "", route: "/" as const, writes: ["#/"] },
    { from: "#/", route: "/" as const, writes: [] },
  ])("from $from to $route writes $writes", ({ from, route, writes }) => {
    const location = fakeLocation(from);
    expect(navigateTo(location, route)).toBe(route);
    expect(location.writes).toEqual(writes);
  });
});

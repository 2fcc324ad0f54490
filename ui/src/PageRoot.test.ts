// @vitest-environment happy-dom
// The page root in a document: what a click does when the drawing lags behind the state.

import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { fakeHost, fakeWindow } from "./fakeHost";
import { createPageModel } from "./pageModel";
import { PageRoot } from "./PageRoot";

let root: HTMLElement | null = null;

afterEach(() => {
  if (root) render(null, root);
  root?.remove();
  root = null;
});

function mount() {
  const host = fakeHost();
  const model = createPageModel(host.host, fakeWindow().win);
  root = document.createElement("div");
  document.body.append(root);
  const into = root;
  act(() => render(h(PageRoot, { model }), into));
  const input = into.querySelector<HTMLInputElement>(".url-input")!;
  const button = () => into.querySelector<HTMLButtonElement>(".main-button")!;
  return { ...host, model, input, button };
}

describe("a start over a running download", () => {
  it.each([
    { name: "a click on the button", press: (p: ReturnType<typeof mount>) => p.button().click() },
    {
      name: "Enter in the link field",
      press: (p: ReturnType<typeof mount>) =>
        p.input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })),
    },
  ])("$name between \"started\" and the next frame does nothing", ({ press }) => {
    const p = mount();
    act(() => {
      p.input.value = "https://example.org/v";
      p.input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => p.button().click());
    expect(p.calls.map((c) => c.command)).toEqual(["start_download"]);
    p.calls[0].resolve();

    p.emit({ type: "started", id: 1, logPath: "/tmp/log-1" });
    p.emit({ type: "log", id: 1, source: "stdout", line: "[download] 1%" });
    // The payloads are drawn with the next frame, which has not come yet.
    expect(p.button().textContent).toBe("Скачать");

    act(() => press(p));
    expect(p.calls.map((c) => c.command)).toEqual(["start_download"]);
    expect(p.model.getState()).toMatchObject({
      isDownloading: true,
      currentDownloadId: 1,
      logPath: "/tmp/log-1",
      logLines: ["[stdout] [download] 1%"],
      statusMessage: "Получение информации о видео...",
    });
    expect(p.button().textContent).toBe("Отмена");
  });
});

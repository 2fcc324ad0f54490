// The page's flows in the real application with the real downloader, with a screenshot of each
// state (the README's pictures come from here).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { App, artifactsDir, startServer } from "./harness.mjs";

let server;
let slow;
let fakeBin;
const revealLog = () => path.join(fakeBin, "reveal.log");

before(async () => {
  server = await startServer();
  slow = await startServer({ size: 512 * 1024 * 1024, rate: 512 * 1024 });
  // The file manager's stand-ins record how they were asked to show a file.
  fakeBin = fs.mkdtempSync(path.join(os.tmpdir(), "kadron-fakebin-"));
  for (const name of ["gdbus", "xdg-open", "open"]) {
    fs.writeFileSync(path.join(fakeBin, name),
      `#!/bin/sh\nprintf '%s\\n' "${name}" "$@" >> "${revealLog()}"\nexit 0\n`, { mode: 0o755 });
  }
});
after(() => {
  // The README's pictures: KADR_UPDATE_DOCS=1 copies this run's screenshots into docs/.
  if (process.env.KADR_UPDATE_DOCS) {
    const docs = path.join(path.dirname(new URL(import.meta.url).pathname), "../../docs");
    fs.mkdirSync(docs, { recursive: true });
    for (const name of ["idle", "downloading", "saved", "failed", "log"]) {
      const shot = path.join(artifactsDir, `${name}.png`);
      if (fs.existsSync(shot)) fs.copyFileSync(shot, path.join(docs, `${name}.png`));
    }
  }
  server?.stop();
  slow?.stop();
  fs.rmSync(fakeBin, { recursive: true, force: true });
});

async function withApp(fn, { width = 1280, height = 800 } = {}) {
  const app = await App.start({ env: { PATH: `${fakeBin}:${process.env.PATH}` } });
  try {
    await app.setViewport(width, height);
    await fn(app);
  } catch (error) {
    await app.screenshot(`failure-${Date.now()}`).catch(() => {});
    throw new Error(`${error.message}\napplication stderr:\n${app.stderr()}`, { cause: error });
  } finally {
    await app.stop();
    app.cleanup();
  }
}

const text = (app, selector) => app.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const exists = (app, selector) => app.evaluate(`document.querySelector(${JSON.stringify(selector)}) !== null`);

// Every line of the log screen as the user sees it: the area is scrolled from top to end, a view
// at a time, and at each stop the lines in view must fill it, in order, without gaps.
const linesByScrolling = (app) => app.evaluate(`(async () => {
  const area = document.querySelector(".log-text");
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 10)));
  const lines = [];
  area.scrollTop = 0;
  for (let stop = 0; ; stop++) {
    let shown = [];
    let filled = false;
    for (let waited = 0; waited < 100 && !filled; waited++) {
      await frame();
      const box = area.getBoundingClientRect();
      const inner = { top: box.top + area.clientTop, bottom: box.top + area.clientTop + area.clientHeight };
      shown = [...area.querySelectorAll(".log-line")]
        .map((e) => ({ index: Number(e.dataset.line), text: e.textContent, r: e.getBoundingClientRect() }))
        .filter(({ r }) => r.bottom > inner.top && r.top < inner.bottom);
      filled = shown.length > 0 &&
        shown.every((s, i) => s.index === shown[0].index + i && (i === 0 || Math.abs(s.r.top - shown[i - 1].r.bottom) < 1)) &&
        (shown[0].index === 0 || shown[0].r.top <= inner.top) &&
        (shown.at(-1).r.bottom >= inner.bottom || area.scrollTop + area.clientHeight >= area.scrollHeight - 1);
    }
    if (!filled) throw new Error("the view at " + area.scrollTop + " is not filled with lines in order");
    for (const s of shown) lines[s.index] = s.text;
    if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) return lines;
    area.scrollTop += area.clientHeight - 24;
  }
})()`, { awaitPromise: true });

const copyLog = async (app) => {
  await app.click(".log-actions .text-button:last-child");
  return app.evaluate(`navigator.clipboard.readText()`, { awaitPromise: true });
};

test("download, saved file, reveal, log screen, copy and download another", () => withApp(async (app) => {
  assert.equal(await text(app, ".main-button"), "Скачать");
  assert.equal(await app.evaluate(`document.querySelector(".main-button").disabled`), true);
  await app.screenshot("idle");

  await app.type(".url-input", server.url("clip.mp4"));
  await app.click(".main-button");
  await app.waitFor(`document.querySelector(".progress-panel") !== null`);
  assert.equal(await text(app, ".main-button"), "Отмена");
  await app.waitFor(`document.querySelector(".progress-remaining") !== null`, 30000);
  await app.screenshot("downloading");

  await app.waitFor(`document.querySelector(".saved-path") !== null`, 60000);
  const saved = path.join(app.home, "Downloads", "clip.mp4");
  assert.equal(await text(app, ".saved-label"), "Загрузка завершена:");
  assert.equal(await text(app, ".saved-path"), saved);
  assert.equal(await exists(app, ".url-input"), false, "the link row is gone after a saved file");
  await app.screenshot("saved");

  await app.click(".saved-path");
  for (let i = 0; i < 100 && !fs.existsSync(revealLog()); i++) await new Promise((r) => setTimeout(r, 50));
  const asked = fs.readFileSync(revealLog(), "utf8");
  assert.match(asked, /^gdbus\n/);
  assert.ok(asked.includes(`file://${saved}`), asked);
  fs.rmSync(revealLog());

  // The log screen, as the menu opens it.
  await app.evaluate(`location.hash = "#/log"; true`);
  await app.waitFor(`document.querySelector(".log-line") !== null`);
  const lines = await linesByScrolling(app);
  assert.ok(lines.every((line) => typeof line === "string"), "every line was in view once");
  const log = lines.join("\n");
  assert.match(log, /\[binary\] using embedded yt-dlp /);
  assert.match(log, /\[stdout\] \[download\] Destination: .*clip\.mp4/);
  assert.match(lines.at(-1), /^\[result\] /);
  await app.evaluate(`document.querySelector(".log-text").scrollTop = 0; true`);
  await app.screenshot("log");
  // Exactly the lines, one line feed between them and none at the end.
  assert.equal(await copyLog(app), log);

  await app.click(".close-button");
  await app.waitFor(`document.querySelector(".secondary-button") !== null`);
  await app.click(".secondary-button");
  await app.waitFor(`document.querySelector(".url-input") !== null`);
  assert.equal(await app.evaluate(`document.querySelector(".url-input").value`), "");
}));

test("cancel, and a 404 ending in the error line", () => withApp(async (app) => {
  await app.type(".url-input", slow.url("clip.mp4"));
  await app.pressEnter();
  await app.waitFor(`document.querySelector(".progress-percent") !== null && document.querySelector(".progress-speed") !== null`, 30000);
  await app.click(".main-button");
  await app.waitFor(`document.querySelector(".result-panel") !== null`, 10000);
  assert.equal(await text(app, ".result-panel .status-line"), "Отменено");
  assert.deepEqual(app.downloaderProcesses(), []);

  await app.evaluate(`(() => { const i = document.querySelector(".url-input"); i.select(); return true; })()`);
  await app.type(".url-input", server.url("missing.mp4"));
  await app.click(".main-button");
  await app.waitFor(`document.querySelector(".error-line") !== null`, 60000);
  assert.match(await text(app, ".error-line"), /^Сервер вернул HTTP 404 Not Found/);
  await app.screenshot("failed");
}));

test("layout: input over button below 768 px, side by side from 768 px; long paths end in an ellipsis", () => withApp(async (app) => {
  const boxes = () => app.evaluate(`(() => {
    const i = document.querySelector(".url-input").getBoundingClientRect();
    const b = document.querySelector(".main-button").getBoundingClientRect();
    return { inputBottom: i.bottom, inputRight: i.right, buttonTop: b.top, buttonLeft: b.left };
  })()`);
  // The breakpoint is 48rem: 768 px at the default font size.
  for (const { width, sideBySide } of [
    { width: 560, sideBySide: false },
    { width: 767, sideBySide: false },
    { width: 768, sideBySide: true },
    { width: 1024, sideBySide: true },
  ]) {
    await app.setViewport(width, 600);
    const box = await boxes();
    if (sideBySide) {
      assert.ok(box.buttonLeft >= box.inputRight && box.buttonTop < box.inputBottom, `${width}: ${JSON.stringify(box)}`);
    } else {
      assert.ok(box.buttonTop >= box.inputBottom, `${width}: ${JSON.stringify(box)}`);
    }
    await app.screenshot(`layout-${width}`);
  }

  // A long saved path stays on one line, is cut with an ellipsis, and a click reveals all of it.
  await app.setViewport(560, 600);
  const name = `${"очень-длинное-название-".repeat(4)}clip.mp4`;
  await app.type(".url-input", server.url(encodeURIComponent(name)));
  await app.click(".main-button");
  await app.waitFor(`document.querySelector(".saved-path") !== null`, 60000);
  const saved = await text(app, ".saved-path");
  assert.ok(saved.endsWith("clip.mp4"), saved);
  const style = await app.evaluate(`(() => {
    const p = document.querySelector(".saved-path");
    const s = getComputedStyle(p);
    return { overflow: s.textOverflow, wrap: s.whiteSpace, cut: p.scrollWidth > p.clientWidth,
             oneLine: p.getBoundingClientRect().height < 40 };
  })()`);
  assert.deepEqual(style, { overflow: "ellipsis", wrap: "nowrap", cut: true, oneLine: true });
  await app.screenshot("long-path");
  await app.click(".saved-path");
  for (let i = 0; i < 100 && !fs.existsSync(revealLog()); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(fs.readFileSync(revealLog(), "utf8").includes("clip.mp4"));
  fs.rmSync(revealLog());
}));


test("a log of 3,000 lines at once: every line can be scrolled to and copying gives all of it", () => withApp(async (app) => {
  await app.evaluate(`location.hash = "#/log"; true`);
  await app.waitFor(`document.querySelector(".log-screen") !== null`);
  await app.evaluate(`window.__final = null; kadron.listen("download://state", (p) => { ` +
    `if (["completed", "cancelled", "failed"].includes(p.type)) window.__final = p.type; }); true`);
  // The log screen is open while the lines arrive; the download goes on behind it.
  assert.equal(await app.invoke("start_download", { url: server.url("chatty/3000/clip.mp4") }), "ok");
  assert.equal(await app.waitFor(`window.__final`, 60000), "completed");
  // The area did not move by itself.
  assert.deepEqual(await app.evaluate(`(() => { const l = document.querySelector(".log-text"); ` +
    `return [l.scrollTop, l.querySelector(".log-line").dataset.line]; })()`), [0, "0"]);

  const lines = await linesByScrolling(app);
  assert.ok(lines.every((line) => typeof line === "string"), "every line was in view once");
  const chatty = lines.filter((line) => line.includes("chatty line"));
  assert.deepEqual(chatty, Array.from({ length: 3000 }, (_, i) => `[stdout] [kadr_chatty] chatty line ${i}`));
  assert.match(lines.at(-1), /^\[result\] /);
  assert.equal(await copyLog(app), lines.join("\n"));

  // The long line wraps inside the area, over several rows, and the card keeps its width.
  const long = lines.indexOf(`[stdout] [kadr_chatty] long line: ${Array(150).fill("word").join(" ")}`);
  assert.ok(long > 0);
  const wrapped = await app.evaluate(`(async () => {
    const area = document.querySelector(".log-text");
    area.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
    const line = area.querySelector('.log-line[data-line="${long}"]');
    return { rows: Math.round(line.getBoundingClientRect().height / 24), fits: area.scrollWidth <= area.clientWidth };
  })()`, { awaitPromise: true });
  assert.ok(wrapped.rows >= 2 && wrapped.fits, JSON.stringify(wrapped));
}));

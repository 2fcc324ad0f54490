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
  await app.waitFor(`document.querySelector(".log-text") !== null`);
  const log = await text(app, ".log-text");
  assert.match(log, /\[binary\] using embedded yt-dlp /);
  assert.match(log, /\[stdout\] \[download\] Destination: .*clip\.mp4/);
  await app.screenshot("log");
  await app.click(".log-actions .text-button:last-child");
  const copied = await app.evaluate(`navigator.clipboard.readText()`, { awaitPromise: true });
  assert.equal(copied.trim(), log.trim());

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

test("layout: input over button at 560 px, side by side at 1024 px; long paths end in an ellipsis", () => withApp(async (app) => {
  const boxes = () => app.evaluate(`(() => {
    const i = document.querySelector(".url-input").getBoundingClientRect();
    const b = document.querySelector(".main-button").getBoundingClientRect();
    return { inputBottom: i.bottom, inputRight: i.right, buttonTop: b.top, buttonLeft: b.left };
  })()`);
  await app.setViewport(560, 600);
  let box = await boxes();
  assert.ok(box.buttonTop >= box.inputBottom, JSON.stringify(box));
  await app.screenshot("layout-560");
  await app.setViewport(1024, 600);
  box = await boxes();
  assert.ok(box.buttonLeft >= box.inputRight && box.buttonTop < box.inputBottom, JSON.stringify(box));
  await app.screenshot("layout-1024");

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


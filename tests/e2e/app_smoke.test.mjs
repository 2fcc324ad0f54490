// The real application, offscreen: page origin, bridge refusals, a real download through the
// bridge, and quitting during a download.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { App, startServer } from "./harness.mjs";

let server;
before(async () => { server = await startServer(); });
after(() => server?.stop());

async function withApp(fn) {
  const app = await App.start();
  try {
    await fn(app);
  } finally {
    await app.stop();
    app.cleanup();
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("the page is the application's own and the bridge refuses what it must", () => withApp(async (app) => {
  assert.equal(await app.evaluate("document.title"), "Кадрон");
  assert.equal(await app.evaluate("location.origin"), "kadron://app");
  assert.equal(await app.invoke("start_download", { url: "   " }), "error:Укажите ссылку на видео");
  assert.match(await app.invoke("delete_everything", {}), /^error:Неизвестная команда: delete_everything$/);
  assert.equal(await app.invoke("cancel_download", {}), "error:Нет активной загрузки");
  await app.screenshot("smoke-idle");
}));

test("a real download through the bridge ends in a completed payload", () => withApp(async (app) => {
  await app.evaluate(`window.__payloads = []; kadron.listen("download://state", p => window.__payloads.push(p)); true`);
  assert.equal(await app.invoke("start_download", { url: server.url("clip.mp4") }), "ok");
  await app.waitFor(`window.__payloads.some(p => p.type === "completed")`, 60000);
  const payloads = await app.evaluate("window.__payloads");
  assert.equal(payloads[0].type, "started");
  assert.equal(payloads[0].id, 1);
  const completed = payloads.at(-1);
  assert.equal(completed.type, "completed");
  assert.equal(completed.outputPath, path.join(app.home, "Downloads", "clip.mp4"));
  assert.equal(fs.statSync(completed.outputPath).size, 4 * 1024 * 1024);
  assert.ok(payloads.some((p) => p.type === "progress"));
}));

test("quitting during a download leaves no downloader behind", () => withApp(async (app) => {
  const slow = await startServer({ size: 256 * 1024 * 1024, rate: 1024 * 1024 });
  try {
    await app.evaluate(`window.__payloads = []; kadron.listen("download://state", p => window.__payloads.push(p)); true`);
    assert.equal(await app.invoke("start_download", { url: slow.url("clip.mp4") }), "ok");
    await app.waitFor(`window.__payloads.some(p => p.type === "progress")`, 60000);
    assert.ok(app.downloaderProcesses().length > 0, "the downloader runs");
    await app.stop("SIGTERM");
    for (let i = 0; i < 100 && app.downloaderProcesses().length > 0; i++) await sleep(50);
    assert.deepEqual(app.downloaderProcesses(), []);
  } finally {
    slow.stop();
  }
}));

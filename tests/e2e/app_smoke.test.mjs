// The real application, offscreen: page origin, bridge refusals, a real download through the
// bridge, and quitting during a download.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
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

// A download stuck where it cannot see its cancel (here: a system proxy probe that hangs) makes
// quitting wait, but a second SIGTERM ends the application at once: the probe, whose own time
// limit would have ended it before any wait for the job could finish, is still running.
test("a second SIGTERM while quitting ends the application at once", async () => {
  const fakeBin = fs.mkdtempSync(path.join(os.tmpdir(), "kadron-fakebin-"));
  const probePid = path.join(fakeBin, "gsettings.pid");
  fs.writeFileSync(path.join(fakeBin, "gsettings"),
    `#!/bin/sh\necho $$ > "${probePid}"\nexec sleep 60\n`, { mode: 0o755 });
  const app = await App.start({ env: { PATH: `${fakeBin}:${process.env.PATH}`, XDG_CURRENT_DESKTOP: "GNOME" } });
  let probe = 0;
  try {
    assert.equal(await app.invoke("start_download", { url: server.url("clip.mp4") }), "ok");
    for (let i = 0; i < 400 && !probe; i++) {
      probe = Number(fs.existsSync(probePid) ? fs.readFileSync(probePid, "utf8") : 0);
      if (!probe) await sleep(50);
    }
    assert.ok(probe > 0, "the proxy probe never ran");
    const exited = new Promise((r) => app.child.once("exit", (code, signal) => r({ code, signal })));
    app.devtools.close();
    app.child.kill("SIGTERM");
    await sleep(200);
    app.child.kill("SIGTERM");
    const end = await Promise.race([exited, sleep(60000).then(() => null)]);
    assert.ok(end, "the application did not end");
    assert.deepEqual(end, { code: 0, signal: null });
    assert.ok(processRunning(probe), "the application waited for the stuck download");
  } finally {
    if (probe) try { process.kill(probe, "SIGKILL"); } catch { /* gone */ }
    app.kill();
    app.cleanup();
    fs.rmSync(fakeBin, { recursive: true, force: true });
  }
});

function processRunning(pid) {
  try {
    const state = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]?.[0];
    return state !== undefined && state !== "Z";
  } catch {
    return false;
  }
}

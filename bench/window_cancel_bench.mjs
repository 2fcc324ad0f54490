// Cancelling from the window: a throttled download from the loopback server (512 MiB at 2 MiB/s)
// is started from the page; once its first progress payload has been drawn, "Отмена" is pressed
// as a user would. Timed in the page from the press until the "cancelled" payload arrives; then,
// from outside, whether any downloader process of this window is still running, and if so how
// much longer it runs (polled every millisecond). Prints each run, the median and the maximum.
// Usage: KADR_APP=build/release/app/shell/kadron node bench/window_cancel_bench.mjs [runs]
import { App, startServer } from "../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 20);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = await startServer({ size: 512 * 1024 * 1024, rate: 2 * 1024 * 1024 });
const app = await App.start();
const url = server.url("clip.mp4");

// Resolves with the milliseconds from the press to the "cancelled" payload, by the page's clock.
const cancelInPage = `new Promise((resolve, reject) => {
  let pressed;
  const stop = window.kadron.listen("download://state", (p) => {
    if (p.type === "progress" && pressed === undefined) {
      pressed = null;
      // The button says "Отмена" once the page has drawn the download.
      requestAnimationFrame(() => setTimeout(() => {
        const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Отмена");
        if (!button) { stop(); reject(new Error("no Отмена button")); return; }
        pressed = performance.now();
        button.click();
      }, 0));
    } else if (["completed", "failed", "cancelled"].includes(p.type)) {
      stop();
      if (p.type === "cancelled" && pressed) resolve(performance.now() - pressed);
      else reject(new Error("the download ended " + p.type));
    }
  });
  window.kadron.invoke("start_download", { url: ${JSON.stringify(url)} }).catch(reject);
})`;

try {
  const toPayload = [];
  let outlived = 0;
  for (let i = 0; i < runs; i++) {
    const payloadMs = await app.evaluate(cancelInPage, { awaitPromise: true });
    const payloadAt = performance.now();
    const left = app.downloaderProcesses().length;
    while (app.downloaderProcesses().length > 0) await sleep(1);
    const lingered = performance.now() - payloadAt;
    if (left > 0) outlived++;
    toPayload.push(payloadMs);
    console.log(`run ${i + 1}: cancelled payload after ${payloadMs.toFixed(1)} ms, ` +
      (left > 0 ? `${left} downloader processes ran ${lingered.toFixed(1)} ms longer` : "no downloader left"));
    // Back to the start screen for the next run.
    await app.evaluate(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Скачать другое видео")?.click(); true`);
  }
  console.log(`window cancel: ${runs} runs, "Отмена" to the cancelled payload median ` +
    `${median(toPayload).toFixed(1)} ms, max ${Math.max(...toPayload).toFixed(1)} ms; ` +
    `a downloader outlived the payload in ${outlived} runs`);
} finally {
  await app.stop();
  app.cleanup();
  server.stop();
}

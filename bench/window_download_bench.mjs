// The same download through the window and through bare yt-dlp: a file from the loopback server
// (unthrottled), started from the page with the start command and timed until the "completed"
// payload, against the identical yt-dlp command line run directly on the very file the window
// wrote out, in alternating order. Prints both medians and their ratio, and how much processor
// time the window and its web engine spent (the downloader not counted) during each kind of run,
// by thread: on a machine with few cores that time is taken from the downloader and the server.
// Usage: KADR_APP=build/release/app/shell/kadron node bench/window_download_bench.mjs [pairs] [MiB]
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { App, descendants, startServer } from "../tests/e2e/harness.mjs";

const pairs = Number(process.argv[2] ?? 9);
const sizeMiB = Number(process.argv[3] ?? 200);
const template =
  "download:%(progress.downloaded_bytes)s|%(progress.total_bytes)s|" +
  "%(progress.total_bytes_estimate)s|%(progress.fragment_index)s|" +
  "%(progress.fragment_count)s|%(progress.elapsed)s";

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Nanoseconds each thread of the window and its web engine processes has run, by
// "process/thread" name (the downloader's processes are not counted). Empty without /proc.
function windowThreadTimes(rootPid) {
  const times = new Map();
  for (const pid of descendants(rootPid)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      if (!["kadron", "QtWebEngineProc"].includes(name)) continue;
      for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
        const thread = fs.readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
        const run = Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
        const key = `${name}/${thread}`;
        times.set(key, (times.get(key) ?? 0) + run);
      }
    } catch {
      // gone meanwhile
    }
  }
  return times;
}

// Runs `run` and adds the window's processor time during it to `into`, by thread.
async function measured(run, into, pid) {
  const before = windowThreadTimes(pid);
  const result = await run();
  for (const [key, ns] of windowThreadTimes(pid)) {
    into.set(key, (into.get(key) ?? 0) + ns - (before.get(key) ?? 0));
  }
  return result;
}
const cpuLine = (times, runs) => {
  const total = [...times.values()].reduce((a, b) => a + b, 0);
  const top = [...times].sort((a, b) => b[1] - a[1]).slice(0, 5)
    .map(([key, ns]) => `${key} ${(ns / runs / 1e6).toFixed(0)}`).join(", ");
  return `${(total / runs / 1e6).toFixed(0)} ms per run (${top})`;
};

const server = await startServer({ size: sizeMiB * 1024 * 1024, rate: 0 });
const app = await App.start();
const downloads = path.join(app.home, "Downloads");
const url = server.url("clip.mp4");

async function throughWindow() {
  const began = performance.now();
  const ending = await app.evaluate(
    `new Promise((resolve) => {
       const stop = window.kadron.listen("download://state", (p) => {
         if (["completed", "failed", "cancelled"].includes(p.type)) { stop(); resolve(p.type); }
       });
       window.kadron.invoke("start_download", { url: ${JSON.stringify(url)} });
     })`,
    { awaitPromise: true });
  if (ending !== "completed") throw new Error(`the window's download ended ${ending}`);
  return performance.now() - began;
}

function direct() {
  const downloader = path.join(app.tmp, `kadron-${process.getuid()}`, "kadr-yt-dlp");
  const args = ["--impersonate", "chrome", "--newline", "--progress-template", template,
    "--progress-delta", "1", "--http-chunk-size", "10M", "--concurrent-fragments", "4", "-f", "b",
    "-o", "%(title)s.%(ext)s", "-P", downloads, "--max-downloads", "1", "--", url];
  const env = { ...process.env, HOME: app.home, TMPDIR: app.tmp };
  for (const name of ["ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
    "http_proxy"]) delete env[name];
  return new Promise((resolve, reject) => {
    const began = performance.now();
    const child = spawn(downloader, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    // Read both outputs, as the window does, so neither run waits on a full pipe.
    child.stdout.resume();
    child.stderr.resume();
    child.on("exit", (code) => {
      if (code === 0 || code === 101) resolve(performance.now() - began);
      else reject(new Error(`yt-dlp failed with ${code}`));
    });
  });
}

try {
  const window = [];
  const bare = [];
  // The first window download writes the downloader out; it is not counted.
  await throughWindow();
  const cpu = { window: new Map(), "yt-dlp": new Map() };
  const runs = [["window", throughWindow, window], ["yt-dlp", direct, bare]];
  for (let i = 0; i < pairs; i++) {
    for (const [name, run, into] of i % 2 === 0 ? runs : [...runs].reverse()) {
      fs.rmSync(downloads, { recursive: true, force: true });
      into.push(await measured(run, cpu[name], app.child.pid));
      console.log(`pair ${i + 1}: ${name} ${(into.at(-1) / 1000).toFixed(2)} s`);
    }
  }
  console.log(`window download: ${sizeMiB} MiB, ${pairs} pairs, median window ` +
    `${(median(window) / 1000).toFixed(2)} s, median yt-dlp ${(median(bare) / 1000).toFixed(2)} s, ` +
    `ratio ${(median(window) / median(bare)).toFixed(3)}`);
  console.log(`window's processor time during window runs: ${cpuLine(cpu.window, pairs)}`);
  console.log(`window's processor time during yt-dlp runs: ${cpuLine(cpu["yt-dlp"], pairs)}`);
} finally {
  await app.stop();
  app.cleanup();
  server.stop();
}

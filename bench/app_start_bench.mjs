// Cold start of the window application to a ready page (median of N), and the memory of the
// application with its web engine processes when idle (sum of resident sets).
// Usage: KADR_APP=build/release/app/shell/kadron node bench/app_start_bench.mjs [runs]
import fs from "node:fs";
import { App } from "../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const ppid = Number(fs.readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1].split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

function rssKiB(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

const times = [];
let memory = null;
for (let i = 0; i < runs; i++) {
  const began = performance.now();
  const app = await App.start();
  times.push(performance.now() - began);
  if (i === runs - 1) {
    await sleep(3000);
    const pids = descendants(app.child.pid);
    memory = { processes: pids.length, mib: pids.reduce((sum, p) => sum + rssKiB(p), 0) / 1024 };
  }
  await app.stop();
  app.cleanup();
}
times.sort((a, b) => a - b);
console.log(`start: ${runs} runs, median ${times[Math.floor(runs / 2)].toFixed(0)} ms, ` +
  `min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms (spawn to page rendered, DevTools attached)`);
console.log(`idle memory: ${memory.mib.toFixed(0)} MiB resident in ${memory.processes} processes`);

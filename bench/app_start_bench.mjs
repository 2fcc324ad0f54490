// Cold start of the window application to a ready page (median of N), and the memory of the
// application with its web engine processes when idle (sum of resident sets). With KADR_BARE_HOST
// (bench/bare_host: a bare web window serving one fixed page) the two run alternately in the same
// run and the ratios application / bare window are printed: absolute figures on these machines
// move by ±20% between runs, a ratio from one run is the figure that counts.
// Usage: KADR_APP=build/release/app/shell/kadron KADR_BARE_HOST=build/release/bench/bare_host \
//          node bench/app_start_bench.mjs [runs]
import fs from "node:fs";
import { App, descendants } from "../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function rssKiB(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

async function measure(binary, last) {
  process.env.KADR_APP = binary;
  const began = performance.now();
  const app = await App.start();
  const elapsed = performance.now() - began;
  let memory = null;
  if (last) {
    await sleep(3000);
    const pids = descendants(app.child.pid);
    memory = { processes: pids.length, mib: pids.reduce((sum, p) => sum + rssKiB(p), 0) / 1024 };
  }
  await app.stop();
  app.cleanup();
  return { elapsed, memory };
}

const subjects = [{ name: "application", binary: process.env.KADR_APP, times: [], memory: null }];
if (process.env.KADR_BARE_HOST) {
  subjects.push({ name: "bare window", binary: process.env.KADR_BARE_HOST, times: [], memory: null });
}
for (let i = 0; i < runs; i++) {
  // Alternating order, so drift of the machine falls on both alike.
  const order = i % 2 === 0 ? subjects : [...subjects].reverse();
  for (const subject of order) {
    const { elapsed, memory } = await measure(subject.binary, i === runs - 1);
    subject.times.push(elapsed);
    if (memory) subject.memory = memory;
  }
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
for (const s of subjects) {
  const sorted = [...s.times].sort((a, b) => a - b);
  console.log(`${s.name} start: ${runs} runs, median ${median(s.times).toFixed(0)} ms, ` +
    `min ${sorted[0].toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms (spawn to page rendered, DevTools attached)`);
  console.log(`${s.name} idle memory: ${s.memory.mib.toFixed(0)} MiB resident in ${s.memory.processes} processes`);
}
if (subjects.length === 2) {
  const [app, bare] = subjects;
  console.log(`ratio start: ${(median(app.times) / median(bare.times)).toFixed(3)}, ` +
    `ratio idle memory: ${(app.memory.mib / bare.memory.mib).toFixed(3)}`);
}

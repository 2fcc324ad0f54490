// Starts the real application offscreen with remote debugging on a loopback port and drives its
// page over the DevTools protocol. Each app gets its own HOME and TMPDIR.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifactsDir = process.env.KADR_E2E_ARTIFACTS ?? path.join(os.tmpdir(), "kadron-e2e");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The loopback HTTP server of the end-to-end tests (tests/e2e/loopback_server.py).
export async function startServer({ size = 4 * 1024 * 1024, rate = 1.5 * 1024 * 1024 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kadron-server-"));
  const portFile = path.join(dir, "port");
  const child = spawn("python3", [path.join(here, "loopback_server.py"), "--port-file", portFile,
    "--size", String(size), "--rate", String(rate)], { stdio: "ignore" });
  for (let i = 0; i < 200 && !fs.existsSync(portFile); i++) await sleep(50);
  const port = Number(fs.readFileSync(portFile, "utf8"));
  return {
    url: (p) => `http://127.0.0.1:${port}/${p}`,
    stop() {
      child.kill("SIGKILL");
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The process and all its descendants, by id (only the process itself where /proc is missing).
export function descendants(pid) {
  const children = new Map();
  for (const entry of fs.existsSync("/proc") ? fs.readdirSync("/proc") : []) {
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

class DevTools {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.id && this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message}`));
        else resolve(message.result);
      }
    });
  }
  send(method, params = {}) {
    const id = this.nextId++;
    this.socket.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  close() {
    this.socket.close();
  }
}

export class App {
  static async start({ env = {} } = {}) {
    const appPath = process.env.KADR_APP;
    if (!appPath) throw new Error("KADR_APP must name the application binary");
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "kadron-home-"));
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kadron-tmp-"));
    // Debian's yt-dlp cannot impersonate Chrome; this test-only plugin lets it fetch from loopback.
    const pluginDir = path.join(home, ".config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor");
    fs.mkdirSync(pluginDir, { recursive: true });
    fs.copyFileSync(path.join(here, "yt_dlp_plugin/kadr_loopback.py"), path.join(pluginDir, "kadr_loopback.py"));

    const port = await freePort();
    const childEnv = { ...process.env, HOME: home, TMPDIR: tmp, QT_QPA_PLATFORM: "offscreen",
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu", KADR_JS_RUNTIME: "none", ...env };
    if (process.getuid && process.getuid() === 0) childEnv.QTWEBENGINE_DISABLE_SANDBOX = "1";
    for (const name of ["XDG_CONFIG_HOME", "KADR_PROXY_URL", "ALL_PROXY", "all_proxy", "HTTPS_PROXY",
      "https_proxy", "HTTP_PROXY", "http_proxy", "KADR_COOKIES_BROWSER"]) {
      if (!(name in env)) delete childEnv[name];
    }
    const child = spawn(appPath, [], { env: childEnv, stdio: ["ignore", "inherit", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => { stderr += d.toString(); });
    const app = new App(child, home, tmp, () => stderr);

    let target = null;
    for (let i = 0; i < 300 && !target; i++) {
      if (child.exitCode !== null) throw new Error(`application exited early:\n${stderr}`);
      try {
        const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
        target = list.find((t) => t.type === "page" && t.url.startsWith("kadron://app/"));
      } catch {
        // not listening yet
      }
      if (!target) await sleep(100);
    }
    if (!target) {
      app.kill();
      throw new Error(`no page to drive:\n${stderr}`);
    }
    const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => { socket.once("open", resolve); socket.once("error", reject); });
    app.devtools = new DevTools(socket);
    await app.waitFor("typeof window.kadron === 'object' && document.querySelector('#root > *') !== null");
    return app;
  }

  constructor(child, home, tmp, stderr) {
    this.child = child;
    this.home = home;
    this.tmp = tmp;
    this.stderr = stderr;
  }

  async evaluate(expression, { awaitPromise = false } = {}) {
    const { result, exceptionDetails } = await this.devtools.send("Runtime.evaluate", {
      expression, awaitPromise, returnByValue: true, userGesture: true });
    if (exceptionDetails) {
      throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
  }

  async waitFor(expression, timeout = 20000) {
    const until = Date.now() + timeout;
    for (;;) {
      let value;
      try {
        value = await this.evaluate(expression);
      } catch {
        value = false;
      }
      if (value) return value;
      if (Date.now() > until) throw new Error(`timed out waiting for: ${expression}`);
      await sleep(50);
    }
  }

  // Calls a host command the way the page does; gives "ok" or "error:<text>".
  invoke(name, args) {
    return this.evaluate(`kadron.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})` +
      `.then(v => "ok" + (v === null ? "" : ":" + v), e => "error:" + e)`, { awaitPromise: true });
  }

  async click(selector) {
    const box = await this.evaluate(`(() => { const r = document.querySelector(${JSON.stringify(selector)})` +
      `.getBoundingClientRect(); return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()`);
    for (const type of ["mousePressed", "mouseReleased"]) {
      await this.devtools.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
    }
  }

  async type(selector, text) {
    await this.evaluate(`document.querySelector(${JSON.stringify(selector)}).focus()`);
    await this.devtools.send("Input.insertText", { text });
  }

  async pressEnter() {
    for (const type of ["keyDown", "keyUp"]) {
      await this.devtools.send("Input.dispatchKeyEvent", { type, key: "Enter", code: "Enter",
        windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13, text: type === "keyDown" ? "\r" : undefined });
    }
  }

  async setViewport(width, height) {
    await this.devtools.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
  }

  async screenshot(name) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const { data } = await this.devtools.send("Page.captureScreenshot", { format: "png" });
    const file = path.join(artifactsDir, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(data, "base64"));
    return file;
  }

  // Processes whose command line names this app's written-out downloader.
  downloaderProcesses() {
    const found = [];
    for (const entry of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8");
        const state = fs.readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1]?.[0];
        if (cmdline.includes(path.join(this.tmp, `kadron-${process.getuid()}`, "kadr-yt-dlp")) && state !== "Z") found.push(Number(entry));
      } catch {
        // gone meanwhile
      }
    }
    return found;
  }

  async stop(signal = "SIGTERM") {
    this.devtools?.close();
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((r) => this.child.once("exit", r));
      this.child.kill(signal);
      await Promise.race([exited, sleep(15000)]);
      if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
    }
  }

  kill() {
    this.child.kill("SIGKILL");
  }

  cleanup() {
    fs.rmSync(this.home, { recursive: true, force: true });
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

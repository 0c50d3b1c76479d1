// Serves a page and the package from 127.0.0.1 to a headless Chromium
// started here, and gives back what the page posts to /result. Used by
// the page test and the benchmark.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const TYPES = { ".html": "text/html", ".mjs": "text/javascript", ".js": "text/javascript",
  ".wasm": "application/wasm", ".png": "image/png", ".json": "application/json" };

export function chromiumPath() {
  for (const name of [process.env.ZELJPEG_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (name && fs.existsSync(name)) return name;
  }
  return null;
}

// routes: URL prefix → folder; pagePath: the page's URL path (with its
// query). Resolves with the page's posted JSON; rejects after timeoutMs.
export async function runPage({ routes, pagePath, timeoutMs = 180000 }) {
  const browser = chromiumPath();
  if (!browser) throw new Error("no Chromium (Debian: chromium)");
  let settle;
  const posted = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname === "/result") {
      const parts = [];
      req.on("data", (d) => parts.push(d));
      req.on("end", () => {
        res.end("ok");
        try { settle.resolve(JSON.parse(Buffer.concat(parts).toString("utf8"))); } catch (e) { settle.reject(e); }
      });
      return;
    }
    for (const [prefix, folder] of Object.entries(routes)) {
      const dir = path.resolve(folder);
      if (!url.pathname.startsWith(prefix)) continue;
      const file = path.join(dir, decodeURIComponent(url.pathname.slice(prefix.length)));
      if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) break;
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
      fs.createReadStream(file).pipe(res);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zeljpeg-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  args.push(`http://127.0.0.1:${server.address().port}${pagePath}`);
  // Its own process group, so that ending it ends the processes it started.
  const child = spawn(browser, args, { stdio: ["ignore", "ignore", "pipe"], detached: true });
  let log = "";
  child.stderr.on("data", (d) => { log = (log + d).slice(-4000); });
  child.on("exit", (code) => settle.reject(new Error(`Chromium ended (${code}) before the page posted:\n${log}`)));
  const timer = setTimeout(() => settle.reject(new Error(`the page posted nothing in ${timeoutMs} ms:\n${log}`)), timeoutMs);
  try {
    return await posted;
  } finally {
    clearTimeout(timer);
    child.removeAllListeners("exit");
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      try { process.kill(-child.pid, "SIGTERM"); } catch (e) { child.kill("SIGTERM"); }
      await ended;
    }
    server.close();
    // Its last processes may still be writing to the profile for a moment.
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

// The parts of a browser test: a static HTTP server on 127.0.0.1 for the page
// (and version files, archives), a real pelmora-devsim, the bridge that carries
// the WebHID stand-in's reports over a WebSocket to the emulator's sim link, and
// headless Chromium with navigator.hid replaced before the page loads.
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import {existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync} from 'node:fs';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import {dirname, extname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import puppeteer from 'puppeteer-core';
import {WebSocketServer} from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..');
export const pageDir = resolve(process.env.PELMORA_WEB_DIR ?? join(repo, 'build', 'web'));
export const toolsDir = resolve(process.env.PELMORA_TOOLS_DIR ?? join(repo, 'build', 'ci', 'tools'));
export const tool = (name) => join(toolsDir, name.replace('pelmora-', ''), name);

const TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.png': 'image/png', '.json': 'application/json', '.txt': 'text/plain'};

export async function waitFor(check, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Serves the page folder; `extra` maps a path ("/version.txt") to a Buffer, or
// to a file path served instead. The page's version file is this server's
// /data/version.txt (absent unless a test serves one), so no test depends on
// resolving the build's own endpoints.
export async function startServer(extra = {}) {
  extra['/pelmora-config.json'] ??= Buffer.from(JSON.stringify({versionFile: '/data/version.txt'}));
  const server = createServer((req, res) => {
    const asked = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const path = asked === '/' ? '/index.html' : asked;
    let body = extra[path];
    if (typeof body === 'string') body = readFileSync(body);
    if (!body) {
      const file = resolve(pageDir, '.' + path);
      if (!file.startsWith(pageDir) || !existsSync(file) || !statSync(file).isFile()) {
        res.writeHead(404).end();
        return;
      }
      body = readFileSync(file);
    }
    res.writeHead(200, {'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream',
      'Content-Length': body.length, 'Cache-Control': 'no-store'});
    res.end(body);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const url = `http://127.0.0.1:${server.address().port}`;
  return {url, extra, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); })};
}

export function tempDir(prefix = 'pelmora-web-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function run(program, args, options = {}) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(program, args, {stdio: ['ignore', 'pipe', 'pipe'], ...options});
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => resolvePromise({code, out, err}));
  });
}

// One emulated device in a fresh sim folder; its memory can be dumped.
export async function startDevsim(args = []) {
  const dir = tempDir('pelmora-sim-');
  const dumpDir = join(dir, 'dump');
  const ready = join(dir, 'ready');
  mkdirSync(join(dir, 'sim'));
  mkdirSync(dumpDir);
  const child = spawn(tool('pelmora-devsim'),
    // Strict: a command the desktop program would not send is refused here too.
    // No restart after an update's finish command: the tests read the memory right after it.
    ['--strict', '--no-restart', '--sim-dir', join(dir, 'sim'), '--dump', dumpDir, '--ready-file', ready, ...args],
    {stdio: ['ignore', 'ignore', 'pipe']});
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  await waitFor(() => existsSync(ready) || child.exitCode !== null, 'the emulator');
  if (child.exitCode !== null) throw new Error('pelmora-devsim failed: ' + stderr);
  // The ready file: a line of its own, then the socket paths.
  const socket = resolve(readFileSync(ready, 'utf8').trim().split('\n').find((l) => l.includes('hid#')));
  const name = socket.slice(socket.lastIndexOf('#') + 1);
  const files = [join(dumpDir, name + '.area0.bin'), join(dumpDir, name + '.area1.bin')];
  const stamp = () => files.map((f) => (existsSync(f) ? statSync(f).mtimeMs + ':' + statSync(f).size : ''));
  return {
    dir,
    simDir: join(dir, 'sim'),
    socket,
    // The memory as the device holds it now (both areas, one buffer).
    async memory() {
      const before = stamp().join();
      child.kill('SIGUSR1');
      await waitFor(() => stamp().every((s) => s) && stamp().join() !== before, 'the memory dump');
      await new Promise((r) => setTimeout(r, 300));
      return Buffer.concat(files.map((f) => readFileSync(f)));
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await once(child, 'close');
      }
      rmSync(dir, {recursive: true, force: true});
    },
  };
}

// WebSocket bridge: each connection is one sim link connection to the socket.
export async function startBridge(socketPath) {
  const wss = new WebSocketServer({host: '127.0.0.1', port: 0});
  await once(wss, 'listening');
  const relays = new Set();
  wss.on('connection', (ws) => {
    const relay = spawn('/usr/bin/python3', [join(here, 'simlink_relay.py'), socketPath],
      {stdio: ['pipe', 'pipe', 'inherit']});
    relays.add(relay);
    let pending = Buffer.alloc(0);
    relay.stdout.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 65) {
        ws.send(pending.subarray(0, 65));
        pending = pending.subarray(65);
      }
    });
    relay.on('close', () => {
      relays.delete(relay);
      ws.close();
    });
    relay.stdin.on('error', () => undefined);
    ws.on('message', (data) => relay.stdin.write(Buffer.from(data)));
    ws.on('close', () => relay.kill());
  });
  return {
    url: `ws://127.0.0.1:${wss.address().port}`,
    close: async () => {
      for (const r of relays) r.kill();
      for (const c of wss.clients) c.terminate();
      await new Promise((r) => wss.close(r));
    },
  };
}

// Runs in the page before its own code: navigator.hid becomes a WebHID object
// whose one device speaks through the bridge. `granted` says whether the device
// was allowed on an earlier visit (getDevices lists it) or needs the connect
// button (requestDevice).
function installWebHidStandIn(bridgeUrl, granted) {
  const hid = new EventTarget();
  const device = new EventTarget();
  let present = true;
  let isGranted = granted;
  let ws = null;
  // Reports moved, both directions (the benchmark's link time).
  const link = (globalThis.__pelmoraLink = {reports: 0});
  Object.assign(device, {vendorId: 0x0416, productId: 0xb500, productName: 'Pelmora emulator', collections: []});
  Object.defineProperty(device, 'opened', {get: () => ws !== null});
  const unplug = () => {
    present = false;
    ws = null;
    const event = new Event('disconnect');
    event.device = device;
    hid.dispatchEvent(event);
  };
  device.open = () => new Promise((resolve, reject) => {
    if (ws) return resolve();
    if (!present) return reject(new DOMException('device gone', 'NotFoundError'));
    const socket = new WebSocket(bridgeUrl);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      ws = socket;
      resolve();
    };
    socket.onerror = () => reject(new DOMException('open failed', 'NetworkError'));
    socket.onmessage = (m) => {
      const bytes = new Uint8Array(m.data);
      ++link.reports;
      const event = new Event('inputreport');
      event.device = device;
      event.reportId = bytes[0];
      event.data = new DataView(bytes.buffer, 1, 64);
      device.dispatchEvent(event);
    };
    // The emulator closing the link is the device being unplugged.
    socket.onclose = () => {
      if (ws === socket) unplug();
    };
  });
  device.close = async () => {
    const socket = ws;
    ws = null;
    if (socket) {
      socket.onclose = null;
      socket.close();
    }
  };
  device.sendReport = async (reportId, data) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) throw new DOMException('not open', 'InvalidStateError');
    const view = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const report = new Uint8Array(65);
    report[0] = reportId;
    report.set(view.subarray(0, 64), 1);
    ++link.reports;
    ws.send(report);
  };
  hid.getDevices = async () => (isGranted && present ? [device] : []);
  hid.requestDevice = async ({filters}) => {
    const fits = filters.some((f) => f.vendorId === device.vendorId && (f.productId === undefined || f.productId === device.productId));
    if (!fits || !present) return [];
    isGranted = true;
    return [device];
  };
  Object.defineProperty(Navigator.prototype, 'hid', {get: () => hid, configurable: true});
}

export async function launchBrowser() {
  const userDataDir = tempDir('pelmora-chromium-');
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--lang=zh-CN'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: process.env.PELMORA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    userDataDir,
    args,
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(userDataDir, {recursive: true, force: true});
    },
  };
}

// A page with the stand-in, loaded and ready.
export async function openPage(browser, url, bridgeUrl, {granted = true} = {}) {
  const page = await browser.newPage();
  await page.setViewport({width: 640, height: 760});
  page.on('pageerror', (e) => console.error('page error:', e.message));
  if (process.env.PELMORA_WEB_DEBUG) page.on('console', (m) => console.error('page console:', m.text()));
  await page.evaluateOnNewDocument(installWebHidStandIn, bridgeUrl, granted);
  await page.goto(url, {waitUntil: 'load'});
  await page.waitForFunction(() => document.body.dataset.ready, {timeout: 30000});
  return page;
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

// The text of the next message box, once one is open.
export async function messageBox(page, timeoutMs = 60000) {
  await page.waitForSelector('dialog.message[open]', {timeout: timeoutMs});
  return page.$eval('dialog.message[open] .text', (e) => e.textContent);
}

// Answers the open message box and waits until that box has gone (the next
// one may open at once).
export async function answer(page, value) {
  const box = await page.$('dialog.message[open]');
  await (await box.$(`[data-answer="${value}"]`)).click();
  await page.waitForFunction((d) => !d.isConnected || !d.open, {}, box);
  await box.dispose();
}

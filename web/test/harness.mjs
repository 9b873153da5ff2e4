// The parts of a browser test: a static HTTP server on 127.0.0.1 for the page
// (and version files, archives), a real pelmora-devsim, the bridge that carries
// the WebHID stand-in's reports over a WebSocket to the emulator's sim link, and
// headless Chromium with navigator.hid replaced before the page loads.
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import {existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync} from 'node:fs';
import {createServer} from 'node:http';
import {gzipSync} from 'node:zlib';
import {tmpdir} from 'node:os';
import {dirname, extname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import {createRequire} from 'node:module';
import puppeteer, {KnownDevices} from 'puppeteer-core';
import {WebSocketServer} from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..');
export const pageDir = resolve(process.env.PELMORA_WEB_DIR ?? join(repo, 'build', 'web'));
export const toolsDir = resolve(process.env.PELMORA_TOOLS_DIR ?? join(repo, 'build', 'ci', 'tools'));
export const tool = (name) => join(toolsDir, name.replace('pelmora-', ''), name);

const TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.png': 'image/png', '.json': 'application/json', '.txt': 'text/plain',
  '.map': 'application/json', '.webmanifest': 'application/manifest+json'};
// A name that resolves to this computer but is not "this computer" to the
// browser: pages served under it are not a secure context (launchBrowser).
export const PLAIN_HOST = 'pelmora.test';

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
// resolving the build's own endpoints. With `gzip` the server compresses what
// a web server would (text and WebAssembly) for a client that takes it.
export async function startServer(extra = {}, {gzip = false} = {}) {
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
    const type = TYPES[extname(path)] ?? 'application/octet-stream';
    const headers = {'Content-Type': type, 'Cache-Control': 'no-store'};
    if (gzip && /text|json|javascript|wasm/.test(type) && /\bgzip\b/.test(req.headers['accept-encoding'] ?? '')) {
      body = gzipSync(body);
      headers['Content-Encoding'] = 'gzip';
    }
    headers['Content-Length'] = body.length;
    res.writeHead(200, headers);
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
  // Each dump file is renamed into place whole, under a new inode.
  const stamp = () => files.map((f) => (existsSync(f) ? String(statSync(f).ino) : ''));
  return {
    dir,
    simDir: join(dir, 'sim'),
    socket,
    // The memory as the device holds it now (both areas, one buffer).
    async memory() {
      const before = stamp().join();
      child.kill('SIGUSR1');
      // Area 1 is renamed last: once both are new, both are whole.
      const old = before.split(',');
      await waitFor(() => stamp().every((s, i) => s && s !== old[i]), 'the memory dump');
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
// button (requestDevice). With `reportUs` > 0 the link is paced as the device's
// interrupt endpoints are: each report, either way, holds the link for
// reportUs, one after the other. A write resolves when the link takes its
// report (as the system takes it from WebHID, while the one before is still
// on the wire); an input report is delivered once it got through. The stand-in's
// own delays (a late timer, the bridge's round trip) do not idle the link: a
// report that follows the last hand-over to the page within the slack, and
// every reply of the emulator (which answers at once), follow the previous
// report directly, as queued reports do in the emulator's timing model. So
// only the page's own time between reports can leave the link idle.
function installWebHidStandIn(bridgeUrl, granted, reportUs) {
  const hid = new EventTarget();
  const device = new EventTarget();
  let present = true;
  let isGranted = granted;
  let ws = null;
  // Reports moved, both directions (the benchmark's link time).
  const link = (globalThis.__pelmoraLink = {reports: 0});
  const reportMs = reportUs / 1000;
  const slackMs = 2;
  let linkFreeAt = 0;
  let handedAt = -Infinity;
  // The start of the next report's time on the link.
  const slot = (reply) => {
    const now = performance.now();
    const start = reply || now - handedAt <= slackMs ? linkFreeAt : Math.max(linkFreeAt, now);
    linkFreeAt = start + reportMs;
    return start;
  };
  // Resolves at time t, the hand-over to the page. Timers are clamped to 4 ms
  // when nested: the last stretch runs on messages.
  const channel = new MessageChannel();
  const ticks = [];
  channel.port1.onmessage = () => ticks.shift()?.();
  const until = (t) => new Promise((resolve) => {
    const check = () => {
      const left = t - performance.now();
      if (left <= 0) resolve((handedAt = performance.now()));
      else if (left > 5) setTimeout(check, left - 4);
      else {
        ticks.push(check);
        channel.port2.postMessage(0);
      }
    };
    check();
  });
  let inbound = Promise.resolve();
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
      const deliver = () => {
        if (ws !== socket) return;
        ++link.reports;
        const event = new Event('inputreport');
        event.device = device;
        event.reportId = bytes[0];
        event.data = new DataView(bytes.buffer, 1, 64);
        device.dispatchEvent(event);
      };
      if (reportMs <= 0) return deliver();
      const end = slot(true) + reportMs;
      inbound = inbound.then(() => until(end)).then(deliver);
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
    const socket = ws;
    if (reportMs > 0) {
      await until(slot(false));
      if (ws !== socket || socket.readyState !== WebSocket.OPEN) throw new DOMException('device gone', 'NetworkError');
    }
    ++link.reports;
    socket.send(report);
  };
  device.forget = async () => {
    isGranted = false;
    await device.close();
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
    '--disable-component-update', '--disable-sync', '--lang=zh-CN',
    `--host-resolver-rules=MAP ${PLAIN_HOST} 127.0.0.1`];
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

// A page with the stand-in, loaded and ready. `browserKind`: 'desktop' (WebHID
// through the stand-in), 'no-webhid' (a desktop browser without WebHID), or a
// phone of puppeteer's list ('iPhone 13') with its screen and user agent.
export async function openPage(browser, url, bridgeUrl, {granted = true, reportUs = 0, browserKind = 'desktop'} = {}) {
  const page = await browser.newPage();
  if (KnownDevices[browserKind]) await page.emulate(KnownDevices[browserKind]);
  else await page.setViewport({width: 640, height: 760});
  page.on('pageerror', (e) => console.error('page error:', e.message));
  if (process.env.PELMORA_WEB_DEBUG) page.on('console', (m) => console.error('page console:', m.text()));
  await page.evaluateOnNewDocument(installWebHidStandIn, bridgeUrl, granted, reportUs);
  if (browserKind === 'no-webhid') {
    await page.evaluateOnNewDocument(() =>
      Object.defineProperty(Navigator.prototype, 'hid', {get: () => undefined, configurable: true}));
  }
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

// axe-core's findings on the page as it is now (an open dialog included):
// each violation as "rule: target …".
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof globalThis.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () =>
    (await globalThis.axe.run(document, {resultTypes: ['violations']})).violations.map((v) =>
      `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  return violations;
}

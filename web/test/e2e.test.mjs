// The web updater end to end: the real page in headless Chromium, its own WebHID
// code talking through the stand-in to a real pelmora-devsim, the real 7-Zip in
// WebAssembly and a local HTTP server.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {answer, launchBrowser, messageBox, openPage, run, startBridge, startDevsim, startServer, tempDir, text,
  tool, waitFor} from './harness.mjs';

const CONNECTED = /连接成功！/;
let browser;
let files;

before(async () => {
  browser = await launchBrowser();
  files = tempDir();
  const sample = (name, args) => run(tool('pelmora-pack'), ['sample', join(files, name), '--size', 'small', ...args]);
  for (const r of [await sample('good.dpq', []), await sample('other.dpq', ['--maker', '别家雷达'])])
    assert.equal(r.code, 0, r.err);
});
after(async () => {
  await browser?.close();
});

// A page on its own device; closed (and the device stopped) by `end`.
async function session({devsimArgs = [], granted = true, prepare = null} = {}) {
  const devsim = await startDevsim(devsimArgs);
  const bridge = await startBridge(devsim.socket);
  const server = await startServer();
  if (prepare) await prepare(server);
  const page = await openPage(browser.browser, server.url + '/', bridge.url, {granted});
  return {
    devsim, server, page,
    async end({pageClosed = false} = {}) {
      if (!pageClosed) await page.close();
      await bridge.close();
      await server.close();
      await devsim.stop();
    },
  };
}

async function chooseFile(page, path) {
  const input = await page.$('#file');
  await input.uploadFile(path);
  const name = path.slice(path.lastIndexOf('/') + 1);
  await waitFor(async () => (await text(page, '#status')) === name, 'the chosen file in the status line');
}

// Province question: Yes; 北京 alone in the dialog, OK, and Yes to going on
// with fewer than twelve.
async function chooseBeijing(page) {
  assert.match(await messageBox(page), /进入省份选择界面/);
  // Only a button answers it: Escape leaves the question open.
  await page.keyboard.press('Escape');
  assert.ok(await page.$('dialog.message[open]'), 'the province question stays after Escape');
  assert.match(await messageBox(page), /进入省份选择界面/);
  await answer(page, 'yes');
  await page.waitForSelector('dialog#provinces[open]');
  await page.click('input[type=checkbox][data-province="北京"]');
  await page.click('#provinces-ok');
  assert.match(await messageBox(page), /只选择了1个省份/);
  await answer(page, 'yes');
}

// Version file and 7z archive of the good package on the page's own server.
async function networkFiles(server) {
  const archive = join(files, 'good.7z');
  const r = await run('7zz', ['a', '-bd', '-y', archive, join(files, 'good.dpq')]);
  assert.equal(r.code, 0, r.out + r.err);
  server.extra['/data/version.txt'] = Buffer.from(`20991231 new data\r\n${server.url}/data/good.7z\r\n`);
  server.extra['/data/good.7z'] = archive;
}

describe('the web updater', () => {
  // Both routes end in the same device memory as the command line's update.
  const routes = [
    {
      name: 'connect, then a local-route update from a chosen file',
      granted: false,
      async begin(s) {
        await s.page.click('#connect');
        await waitFor(async () => CONNECTED.test(await text(s.page, '#title')), 'the connected title');
        await chooseFile(s.page, join(files, 'good.dpq'));
      },
      cli: () => [join(files, 'good.dpq')],
    },
    {
      name: 'the network route from the page\'s server: version file, 7z archive, 7-Zip in WebAssembly',
      granted: true,
      network: true,
      async begin(s) {
        await waitFor(async () => (await text(s.page, '#status')) === '网络版本号：20991231 new data', 'the version');
        await waitFor(async () => CONNECTED.test(await text(s.page, '#title')), 'the connected title');
        await waitFor(() => s.page.$eval('#update', (e) => !e.disabled), 'the update button');
      },
      cli: (s) => ['--network', '--endpoint', s.server.url + '/data/version.txt'],
    },
  ];
  for (const route of routes) {
    test(`${route.name} writes what pelmora-cli writes`, async () => {
      const s = await session({granted: route.granted, prepare: route.network ? networkFiles : null});
      try {
        if (!route.granted) assert.doesNotMatch(await text(s.page, '#title'), CONNECTED);
        await route.begin(s);
        await s.page.evaluate(() => {
          const bar = document.getElementById('progress-text');
          const seen = (globalThis.__barTexts = []);
          new MutationObserver(() => seen.push(bar.textContent)).observe(bar, {childList: true, characterData: true, subtree: true});
        });
        await s.page.click('#update');
        await chooseBeijing(s.page);
        // Unpacking shows 7-Zip's percentage after the core's text.
        if (route.network) {
          const seen = await s.page.evaluate(() => globalThis.__barTexts);
          assert.ok(seen.some((t) => /^正在解压数据\.\.\. \d{1,3}%$/.test(t)), `bar texts ${[...new Set(seen)]}`);
        }
        assert.equal(await messageBox(s.page, 120000), '更新成功！');
        await answer(s.page, 'ok');
        const fromPage = await s.devsim.memory();

        const reference = await startDevsim();
        try {
          const r = await run(tool('pelmora-cli'), ['--sim-dir', reference.simDir, 'update', ...route.cli(s),
            '--provinces', '北京', '--yes']);
          assert.equal(r.code, 0, r.out + r.err);
          assert.ok(fromPage.equals(await reference.memory()), 'the memory differs from the command line update');
        } finally {
          await reference.stop();
        }
      } finally {
        await s.end();
      }
    });
  }

  // Updates that must fail, with the window's text and its reason: in Chinese,
  // with no English word left in it.
  const failures = [
    {name: 'unplugged mid-write', devsimArgs: ['--unplug-after', '200'], file: 'good.dpq', provinces: true,
      text: '更新失败！', detail: /^写入.*设备已断开/, title: /未连接硬件！/},
    {name: 'another maker\'s package', devsimArgs: [], file: 'other.dpq', provinces: false,
      text: '请选择正确的更新文件！', detail: /^该升级文件是为“.*”制作的；本程序服务于“.*”$/, title: CONNECTED},
  ];
  for (const f of failures) {
    test(`${f.name}: "${f.text}"`, async () => {
      const s = await session({devsimArgs: f.devsimArgs});
      try {
        await waitFor(async () => CONNECTED.test(await text(s.page, '#title')), 'the connected title');
        await chooseFile(s.page, join(files, f.file));
        await s.page.click('#update');
        if (f.provinces) await chooseBeijing(s.page);
        assert.equal(await messageBox(s.page, 120000), f.text);
        if (f.detail) {
          const detail = await text(s.page, 'dialog.message[open] .detail');
          assert.match(detail, f.detail);
          assert.doesNotMatch(detail, /\b(the|device|package|region|answered)\b/);
        }
        await answer(s.page, 'ok');
        await waitFor(async () => f.title.test(await text(s.page, '#title')), 'the title after the failure');
        // The page takes the next command: the buttons are back.
        assert.equal(await s.page.$eval('#file', (e) => e.disabled), false);
      } finally {
        await s.end();
      }
    });
  }

  test('the settings dialog changes one field on the device', async () => {
    const s = await session();
    let field;
    let value;
    try {
      await waitFor(async () => CONNECTED.test(await text(s.page, '#title')), 'the connected title');
      await s.page.click('#settings');
      await s.page.waitForSelector('dialog#settings-dialog[open]');
      // The first value this device's dialog shows, moved within its range.
      [field, value] = await s.page.$eval('dialog#settings-dialog', (d) => {
        const ranges = {timeZone: [-12, 13], brightStart: [3, 10], brightEnd: [15, 23]};
        for (const [name, [low, high]] of Object.entries(ranges)) {
          const input = d.querySelector(`input[name="${name}"]`);
          if (!input) continue;
          const now = Number(input.value);
          return [name, now < high ? now + 1 : low];
        }
        return [null, null];
      });
      assert.ok(field, 'the dialog shows no value');
      await s.page.$eval(`input[name="${field}"]`, (e, v) => { e.value = String(v); }, value);
      await s.page.click('#settings-ok');
      assert.equal(await messageBox(s.page), '配置成功！');
      await answer(s.page, 'ok');
    } finally {
      await s.page.close();
    }
    try {
      // The emulator serves one host at a time: the closed page's link may take
      // a moment to go.
      let r;
      for (let tries = 0; tries < 50; ++tries) {
        r = await run(tool('pelmora-cli'), ['--sim-dir', s.devsim.simDir, 'settings', 'show', '--json']);
        if (r.code === 0) break;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.equal(r.code, 0, r.out + r.err);
      assert.equal(JSON.parse(r.out)[field], value, `${field} ${r.out}`);
    } finally {
      await s.end({pageClosed: true});
    }
  });

  test('once loaded, the page works offline from its service worker', async () => {
    const devsim = await startDevsim();
    const bridge = await startBridge(devsim.socket);
    const server = await startServer();
    const page = await openPage(browser.browser, server.url + '/', bridge.url);
    try {
      await page.waitForFunction(async () => (await navigator.serviceWorker.ready).active?.state === 'activated',
        {timeout: 30000});
      await server.close();
      await page.reload({waitUntil: 'load'});
      await page.waitForFunction(() => document.body.dataset.ready, {timeout: 30000});
      assert.equal(await page.evaluate(() => document.body.dataset.ready), '1');
      await waitFor(async () => CONNECTED.test(await text(page, '#title')), 'the connected title, offline');
    } finally {
      await page.close();
      await bridge.close();
      await devsim.stop();
    }
  });
});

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
async function session({devsimArgs = [], extra = {}, granted = true} = {}) {
  const devsim = await startDevsim(devsimArgs);
  const bridge = await startBridge(devsim.socket);
  const server = await startServer(extra);
  const page = await openPage(browser.browser, server.url + '/', bridge.url, {granted});
  return {
    devsim, server, page,
    async end() {
      await page.close();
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
  await answer(page, 'yes');
  await page.waitForSelector('dialog#provinces[open]');
  await page.click('input[type=checkbox][data-province="北京"]');
  await page.click('#provinces-ok');
  assert.match(await messageBox(page), /只选择了1个省份/);
  await answer(page, 'yes');
}

describe('the web updater', () => {
  test('connect, then a local-route update writes what pelmora-cli writes', async () => {
    const s = await session({granted: false});
    try {
      assert.doesNotMatch(await text(s.page, '#title'), CONNECTED);
      await s.page.click('#connect');
      await waitFor(async () => CONNECTED.test(await text(s.page, '#title')), 'the connected title');
      await chooseFile(s.page, join(files, 'good.dpq'));
      await s.page.click('#update');
      await chooseBeijing(s.page);
      assert.equal(await messageBox(s.page, 120000), '更新成功！');
      await answer(s.page, 'ok');
      const fromPage = await s.devsim.memory();

      const reference = await startDevsim();
      try {
        const r = await run(tool('pelmora-cli'), ['--sim-dir', reference.simDir, 'update', join(files, 'good.dpq'),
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
});

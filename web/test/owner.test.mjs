// The page as an owner meets it: the notice when this browser cannot reach a
// device, the layout at a phone's and a small window's width, the keyboard,
// every screen and dialog under axe-core, forgetting the device, the write's
// notice, and a reason under every failure. Real page, real pelmora-devsim
// behind the WebHID stand-in.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {PLAIN_HOST, answer, axeViolations, launchBrowser, messageBox, openPage, run, startBridge, startDevsim,
  startServer, tempDir, text, tool, waitFor} from './harness.mjs';

const CONNECTED = /连接成功！/;
let browser;
let files;

before(async () => {
  browser = await launchBrowser();
  files = tempDir();
  const r = await run(tool('pelmora-pack'), ['sample', join(files, 'good.dpq'), '--size', 'small']);
  assert.equal(r.code, 0, r.err);
});
after(async () => {
  await browser?.close();
});

async function session({devsimArgs = [], host = '127.0.0.1', ...pageOptions} = {}) {
  const devsim = await startDevsim(devsimArgs);
  const bridge = await startBridge(devsim.socket);
  const server = await startServer();
  const url = server.url.replace('127.0.0.1', host) + '/';
  const page = await openPage(browser.browser, url, bridge.url, pageOptions);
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

const connected = (page) => waitFor(async () => CONNECTED.test(await text(page, '#title')), 'the connected title');

async function assertNoViolations(page, where) {
  assert.deepEqual(await axeViolations(page), [], `axe on ${where}`);
}

// Nothing scrolls sideways, and the named elements lie inside the view.
async function assertFits(page, selectors) {
  const m = await page.evaluate((list) => ({
    scroll: document.documentElement.scrollWidth,
    width: window.innerWidth,
    outside: list.filter((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return r.width === 0 || r.left < 0 || r.right > window.innerWidth;
    }),
  }), selectors);
  assert.ok(m.scroll <= m.width, `the page is ${m.scroll} px wide in a ${m.width} px view`);
  assert.deepEqual(m.outside, [], 'elements outside the view');
}

describe('where the page cannot reach a device it says why, and offers nothing it cannot do', () => {
  const cases = [
    {name: 'a phone', options: {browserKind: 'iPhone 13'}, lack: 'phone', title: '手机和平板不能更新设备'},
    {name: 'plain http on another address', options: {host: PLAIN_HOST}, lack: 'address', title: '请用 https 地址打开本页'},
    {name: 'a browser without WebHID', options: {browserKind: 'no-webhid'}, lack: 'browser', title: '此浏览器不能连接设备'},
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await session(c.options);
      try {
        assert.equal(await s.page.evaluate(() => document.body.dataset.support), c.lack);
        assert.equal(await text(s.page, '#support-title'), c.title);
        assert.match(await text(s.page, '#support-text'), /Chrome 或 Edge|https:\/\//);
        // No control is shown: no button, no file input, no status inviting a file.
        const shown = await s.page.$$eval('button, input, #status', (list) =>
          list.filter((e) => e.checkVisibility()).map((e) => e.id));
        assert.deepEqual(shown, []);
        await assertFits(s.page, ['#support']);
        await assertNoViolations(s.page, `the ${c.lack} notice`);
      } finally {
        await s.end();
      }
    });
  }

  test('where WebHID is there, no notice', async () => {
    const s = await session();
    try {
      await connected(s.page);
      assert.equal(await s.page.evaluate(() => document.body.dataset.support), undefined);
      assert.equal(await s.page.$eval('#support', (e) => e.hidden), true);
    } finally {
      await s.end();
    }
  });
});

describe('the page as an owner uses it', () => {
  test('a small window: the controls fit from 360 px up, and the keyboard skips the hidden file input', async () => {
    const s = await session();
    try {
      await connected(s.page);
      // The version check holds the open button until it ended.
      await waitFor(() => s.page.$eval('#open', (e) => !e.disabled), 'the open button');
      for (const width of [360, 420, 1280]) {
        await s.page.setViewport({width, height: 800});
        await assertFits(s.page, ['#status', '#open', '#progress', '#settings', '#update', '#connect']);
      }
      const order = [];
      await s.page.focus('body');
      for (let i = 0; i < 8; ++i) {
        await s.page.keyboard.press('Tab');
        order.push(await s.page.evaluate(() => document.activeElement?.id ?? ''));
      }
      assert.ok(!order.includes('file'), `Tab order ${order}`);
      assert.ok(order.includes('open'), `Tab order ${order}`);
      // Enter on the open button opens the file input's browser.
      await s.page.$eval('#file', (e) => e.addEventListener('click', (event) => {
        event.preventDefault();
        document.body.dataset.browsed = '1';
      }));
      await s.page.focus('#open');
      await s.page.keyboard.press('Enter');
      await waitFor(() => s.page.evaluate(() => document.body.dataset.browsed === '1'), 'the file browser');
    } finally {
      await s.end();
    }
  });

  test('every screen and dialog of an update passes axe; the write shows its notice', async () => {
    // Paced like the device, so the write lasts long enough to be seen.
    const s = await session({reportUs: 1000});
    try {
      await connected(s.page);
      await assertNoViolations(s.page, 'the connected page');
      assert.equal(await s.page.$eval('#progress', (e) => e.getAttribute('aria-labelledby')), 'progress-legend');

      await s.page.click('#settings');
      await s.page.waitForSelector('dialog#settings-dialog[open]');
      assert.match(await text(s.page, 'dialog#settings-dialog .caption'), /Boot:/);
      await assertNoViolations(s.page, 'the settings dialog');
      await s.page.click('#settings-cancel');
      await s.page.waitForSelector('dialog#settings-dialog', {hidden: true});

      await (await s.page.$('#file')).uploadFile(join(files, 'good.dpq'));
      await waitFor(() => s.page.$eval('#update', (e) => !e.disabled), 'the update button');
      await s.page.click('#update');
      assert.match(await messageBox(s.page), /进入省份选择界面/);
      await assertNoViolations(s.page, 'the province question');
      await answer(s.page, 'yes');
      await s.page.waitForSelector('dialog#provinces[open]');
      await assertNoViolations(s.page, 'the province dialog');
      // The map fits a small screen, in its middle.
      for (const [width, height] of [[800, 600], [1366, 768]]) {
        await s.page.setViewport({width, height});
        const r = await s.page.$eval('dialog#provinces', (d) => d.getBoundingClientRect().toJSON());
        assert.ok(r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height, `${width}x${height}: ${JSON.stringify(r)}`);
        assert.ok(Math.abs(r.left - (width - r.right)) <= 2, `off centre at ${width}: ${JSON.stringify(r)}`);
      }
      await s.page.setViewport({width: 640, height: 760});
      await s.page.click('input[type=checkbox][data-province="北京"]');
      await s.page.click('#provinces-ok');
      assert.match(await messageBox(s.page), /只选择了1个省份/);
      await answer(s.page, 'yes');

      await s.page.waitForSelector('#writing', {visible: true, timeout: 60000});
      assert.equal(await text(s.page, '#writing'), '写入中请勿拔出设备或关闭页面');
      // Leaving mid-write asks first; the owner stays.
      const asked = new Promise((resolve) => s.page.once('dialog', async (d) => {
        resolve(d.type());
        await d.dismiss();
      }));
      await s.page.close({runBeforeUnload: true});
      assert.equal(await asked, 'beforeunload');
      await waitFor(async () => /已更新 [1-9]/.test(await text(s.page, '#progress-text')), 'the transfer', 60000);
      await assertNoViolations(s.page, 'the page while writing');
      assert.match(await s.page.$eval('#progress', (e) => e.getAttribute('aria-valuetext')), /已更新/);

      assert.equal(await messageBox(s.page, 120000), '更新成功！');
      assert.equal(await s.page.$eval('#writing', (e) => e.hidden), true);
      await assertNoViolations(s.page, 'the outcome box');
      await answer(s.page, 'ok');
    } finally {
      await s.end();
    }
  });

  test('forgetting the device closes it and takes back the grant', async () => {
    const s = await session();
    try {
      await connected(s.page);
      await s.page.waitForSelector('#forget', {visible: true});
      await s.page.click('#forget');
      await waitFor(async () => /未连接硬件！/.test(await text(s.page, '#title')), 'the unconnected title');
      await s.page.waitForSelector('#forget', {hidden: true});
      assert.equal(await s.page.evaluate(async () => (await navigator.hid.getDevices()).length), 0);
      assert.equal(await s.page.$eval('#update', (e) => e.disabled), true);
    } finally {
      await s.end();
    }
  });

  test('a damaged archive fails the update with its reason', async () => {
    const s = await session();
    try {
      const damaged = join(files, 'damaged.7z');
      writeFileSync(damaged, Buffer.concat([Buffer.from('377abcaf271c0004', 'hex'), Buffer.alloc(4096, 0x5a)]));
      s.server.extra['/data/version.txt'] = Buffer.from(`20991231\r\n${s.server.url}/data/damaged.7z\r\n`);
      s.server.extra['/data/damaged.7z'] = damaged;
      await s.page.reload({waitUntil: 'load'});
      await s.page.waitForFunction(() => document.body.dataset.ready, {timeout: 30000});
      await connected(s.page);
      await waitFor(() => s.page.$eval('#update', (e) => !e.disabled), 'the update button');
      await s.page.click('#update');
      assert.equal(await messageBox(s.page, 60000), '更新失败！');
      assert.match(await text(s.page, 'dialog.message[open] .detail'), /压缩包/);
      await assertNoViolations(s.page, 'an error box with its reason');
      await answer(s.page, 'ok');
    } finally {
      await s.end();
    }
  });
});

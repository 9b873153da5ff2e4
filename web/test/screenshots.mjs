// Pictures of the web updater for the README, from headless Chromium against
// the emulator: the page connected with the network version found, the
// province dialog, and a write under way. Usage: node test/screenshots.mjs [DIR]
import {join, resolve} from 'node:path';
import {answer, launchBrowser, messageBox, openPage, run, startBridge, startDevsim, startServer, tempDir, text,
  tool, waitFor} from './harness.mjs';

const out = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'docs', 'web'));
const files = tempDir();
await run(tool('pelmora-pack'), ['sample', join(files, 'update.dpq'), '--size', 'small']);
await run('7zz', ['a', '-bd', '-y', join(files, 'update.7z'), join(files, 'update.dpq')]);

const browser = await launchBrowser();
const devsim = await startDevsim();
const bridge = await startBridge(devsim.socket);
const server = await startServer();
server.extra['/data/version.txt'] = Buffer.from(`20991231\r\n${server.url}/data/update.7z\r\n`);
server.extra['/data/update.7z'] = join(files, 'update.7z');
server.extra['/pelmora-config.json'] = Buffer.from('{"versionFile": "/data/version.txt"}');
try {
  // A slow link, so that the write is seen under way.
  const page = await openPage(browser.browser, server.url + '/', bridge.url, {reportUs: 5000});
  await waitFor(async () => /连接成功/.test(await text(page, '#title')), 'the connected title');
  await waitFor(() => page.$eval('#update', (e) => !e.disabled), 'the update button');
  const window = await page.$('.window');
  await window.screenshot({path: join(out, 'page_connected.png')});

  await page.click('#update');
  await messageBox(page);
  await answer(page, 'yes');
  await page.waitForSelector('dialog#provinces[open]');
  for (const name of ['北京', '上海', '广东']) await page.click(`input[data-province="${name}"]`);
  await page.setViewport({width: 1040, height: 720});
  await (await page.$('dialog#provinces')).screenshot({path: join(out, 'provinces.png')});
  await page.click('#provinces-ok');
  await messageBox(page);
  await answer(page, 'yes');
  await page.setViewport({width: 640, height: 760});
  await waitFor(async () => /已更新 [1-9]/.test(await text(page, '#progress-text')),
    'the transfer', 60000);
  await new Promise((r) => setTimeout(r, 300));
  await window.screenshot({path: join(out, 'page_writing.png')});
  await messageBox(page, 300000);
  await page.close();
  console.log(`pictures in ${out}`);
} finally {
  await browser.close();
  await bridge.close();
  await server.close();
  await devsim.stop();
}

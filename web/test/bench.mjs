// The page's transfer against the link: a sample package written through the
// page's WebHID code into a pelmora-devsim, over the WebHID stand-in paced at
// REPORT_US per report (each direction one report at a time, as the device's
// interrupt endpoints take them). Prints the transfer's wall time, the reports
// it moved (both directions), the link time they occupy, and the ratio of the
// two.
// Usage: node test/bench.mjs [max|small] [REPORT_US]
import {join} from 'node:path';
import {answer, launchBrowser, messageBox, openPage, run, startBridge, startDevsim, startServer, tempDir, text,
  tool, waitFor} from './harness.mjs';

const size = process.argv[2] ?? 'max';
const reportUs = Number(process.argv[3] ?? 1000);
const files = tempDir();
const pkg = join(files, 'bench.dpq');
const made = await run(tool('pelmora-pack'), ['sample', pkg, '--size', size, '--seed', '1']);
if (made.code !== 0) throw new Error(made.err);

const browser = await launchBrowser();
// The link's pace is the stand-in's; the emulator answers at once.
const devsim = await startDevsim(['--device', 'bench:kind3', '--report-us', '0', '--erase-us', '0']);
const bridge = await startBridge(devsim.socket);
const server = await startServer();
try {
  const page = await openPage(browser.browser, server.url + '/', bridge.url, {reportUs});
  await waitFor(async () => /连接成功/.test(await text(page, '#title')), 'the connected title');
  await (await page.$('#file')).uploadFile(pkg);
  await waitFor(async () => (await text(page, '#status')) === 'bench.dpq', 'the chosen file');
  // From the transfer's start (the bar's first text) to its outcome's box.
  await page.evaluate(() => {
    const marks = (globalThis.__pelmoraBench = {});
    const bar = document.getElementById('progress-text');
    new MutationObserver(() => {
      if (marks.start === undefined && bar.textContent === '正在更新') {
        marks.start = performance.now();
        marks.startReports = globalThis.__pelmoraLink.reports;
      }
    }).observe(bar, {childList: true, characterData: true, subtree: true});
    new MutationObserver(() => {
      if (marks.end === undefined && marks.start !== undefined && document.querySelector('dialog.message')) {
        marks.end = performance.now();
        marks.endReports = globalThis.__pelmoraLink.reports;
      }
    }).observe(document.body, {childList: true});
  });
  await page.click('#update');
  if (/进入省份选择界面/.test(await messageBox(page))) await answer(page, 'no');
  const outcome = await messageBox(page, 30 * 60 * 1000);
  if (outcome !== '更新成功！') throw new Error('the update failed: ' + outcome);
  const m = await page.evaluate(() => globalThis.__pelmoraBench);
  const wallS = (m.end - m.start) / 1000;
  const reports = m.endReports - m.startReports;
  const linkS = (reports * reportUs) / 1e6;
  console.log(`package           ${size} sample, ${(await import('node:fs')).statSync(pkg).size} bytes`);
  console.log(`reports           ${reports} (both directions)`);
  console.log(`link time         ${linkS.toFixed(3)} s (${reportUs} us per report)`);
  console.log(`wall time         ${wallS.toFixed(3)} s`);
  console.log(`wall / link       ${(wallS / linkS).toFixed(4)}`);
  await page.close();
} finally {
  await browser.close();
  await bridge.close();
  await server.close();
  await devsim.stop();
}

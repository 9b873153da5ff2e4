// The page's figures as a site would serve it (gzip on, as web servers do):
// Lighthouse's four scores on desktop and on a simulated phone, Chromium's
// installability answer, and the bytes of the first load, gzip as sent.
// The phone run sees what a phone sees (the notice that a computer is
// needed); "mobile, computer page" runs the phone's throttling with a
// desktop browser's user agent, so it loads the whole page.
// Usage: node test/lighthouse.mjs   (needs build/web; slow, not part of the tests)
import lighthouse, {desktopConfig} from 'lighthouse';
import {launchBrowser, startServer, waitFor} from './harness.mjs';

const CATEGORIES = ['performance', 'accessibility', 'best-practices', 'seo'];
// A site serves its version file (a missing one is an error in the console).
const server = await startServer({}, {gzip: true});
server.extra['/data/version.txt'] = Buffer.from(`20991231\r\n${server.url}/data/update.7z\r\n`);
const browser = await launchBrowser();
const port = Number(new URL(browser.browser.wsEndpoint()).port);
const url = server.url + '/';
const DESKTOP_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';

async function scores(name, config, flags = {}) {
  const result = await lighthouse(url, {port, output: 'json', logLevel: 'error', ...flags}, config);
  const lhr = result.lhr;
  const line = CATEGORIES.map((c) => `${c} ${Math.round(100 * (lhr.categories[c]?.score ?? 0))}`).join(' / ');
  console.log(`${name.padEnd(26)}${line}`);
  for (const c of CATEGORIES) {
    for (const ref of lhr.categories[c].auditRefs) {
      const audit = lhr.audits[ref.id];
      if (ref.weight > 0 && audit.score !== null && audit.score < 1)
        console.log(`${''.padEnd(28)}${c}: ${ref.id} ${audit.score} ${audit.displayValue ?? ''}`);
    }
  }
}

try {
  await scores('desktop', desktopConfig);
  await scores('mobile (a phone)', undefined);
  await scores('mobile, computer page', undefined, {emulatedUserAgent: DESKTOP_UA});

  // A fresh profile: nothing cached, no service worker yet.
  const context = await browser.browser.createBrowserContext();
  const page = await context.newPage();
  const bytes = new Map();
  const client = await page.createCDPSession();
  await client.send('Network.enable');
  const sizes = new Map();
  client.on('Network.responseReceived', (e) => sizes.set(e.requestId, e.response.url));
  client.on('Network.loadingFinished', (e) => {
    const u = sizes.get(e.requestId);
    if (u) bytes.set(new URL(u).pathname, e.encodedDataLength);
  });
  await page.goto(url, {waitUntil: 'networkidle0'});
  await waitFor(() => page.evaluate(() => document.body.dataset.ready), 'the page');
  let total = 0;
  for (const [path, n] of [...bytes].sort((a, b) => b[1] - a[1])) {
    total += n;
    console.log(`${''.padEnd(28)}${String(n).padStart(9)}  ${path}`);
  }
  console.log(`first load                ${total} bytes on the wire (gzip), ${bytes.size} requests`);
  await context.close();

  // Chromium's own check, in an ordinary (not incognito) profile.
  const app = await browser.browser.newPage();
  await app.goto(url, {waitUntil: 'networkidle0'});
  await waitFor(() => app.evaluate(() => document.body.dataset.ready), 'the page');
  const {installabilityErrors} = await (await app.createCDPSession()).send('Page.getInstallabilityErrors');
  console.log(`installability            ${installabilityErrors.length === 0 ? 'installable (no errors)' :
    installabilityErrors.map((e) => e.errorId).join(', ')}`);
  await app.close();
} finally {
  await browser.close();
  await server.close();
}

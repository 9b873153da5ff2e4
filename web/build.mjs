// Builds the page into OUT (default ../build/web): the bundle of src/ (esbuild),
// the core's pelmora.js + pelmora.wasm from CORE (the emscripten build), 7-Zip's
// wasm, the pictures, and the service worker with the list of files it caches.
import {createHash} from 'node:crypto';
import {copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync} from 'node:fs';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, '..', 'build', 'web'));
const core = resolve(process.argv[3] ?? join(here, '..', 'build', 'web-core', 'web'));
mkdirSync(join(out, 'pictures'), {recursive: true});

await esbuild.build({
  entryPoints: [join(here, 'src', 'main.ts')],
  bundle: true,
  format: 'esm',
  target: 'chrome100',
  outfile: join(out, 'app.js'),
  minify: process.env.PELMORA_WEB_DEBUG !== '1',
  sourcemap: true,
  legalComments: 'linked',
  logLevel: 'warning',
  // 7-Zip's module reaches for Node's modules only when it runs under Node.
  external: ['module', 'fs', 'path', 'url', 'worker_threads', 'crypto'],
});

const copy = (from, name) => copyFileSync(from, join(out, name));
copy(join(here, 'index.html'), 'index.html');
copy(join(here, 'style.css'), 'style.css');
copy(join(core, 'pelmora.js'), 'pelmora.js');
copy(join(core, 'pelmora.wasm'), 'pelmora.wasm');
copy(join(here, 'node_modules', '7z-wasm', '7zz.wasm'), '7zz.wasm');
const pictures = join(here, '..', 'resources', 'pictures');
for (const name of readdirSync(pictures)) copy(join(pictures, name), join('pictures', name));
copy(join(here, '..', 'resources', 'LICENSES'), 'LICENSES.txt');

const files = ['index.html', 'style.css', 'app.js', 'pelmora.js', 'pelmora.wasm', '7zz.wasm',
  ...readdirSync(pictures).map((n) => 'pictures/' + n)];
const hash = createHash('sha256');
for (const f of files) hash.update(readFileSync(join(out, f)));
const version = hash.digest('hex').slice(0, 12);
const sw = readFileSync(join(here, 'sw.js'), 'utf8')
  .replace('@VERSION@', version)
  .replace('@FILES@', JSON.stringify(files));
writeFileSync(join(out, 'sw.js'), sw);
console.log(`web page built into ${out} (${version})`);

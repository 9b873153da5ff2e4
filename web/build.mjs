// Builds the page into OUT (default ../build/web): the bundles of src/ (esbuild:
// the page, and the unpacking worker with 7-Zip's loader), the core's pelmora.js +
// pelmora.wasm from CORE (the emscripten build), 7-Zip's wasm, the pictures
// with the app icons drawn from the window's icon, the web app manifest, and
// the service worker with the list of files it caches. Every script has its
// source map beside it.
import {createHash} from 'node:crypto';
import {copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync} from 'node:fs';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import * as esbuild from 'esbuild';
import {PNG} from 'pngjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, '..', 'build', 'web'));
const core = resolve(process.argv[3] ?? join(here, '..', 'build', 'web-core', 'web'));
const minify = process.env.PELMORA_WEB_DEBUG !== '1';
mkdirSync(join(out, 'pictures'), {recursive: true});

// The page and its unpacking worker, each a script of its own (the worker
// alone holds 7-Zip's loader).
const scripts = [];
for (const [name, source] of [['app', 'main.ts'], ['unpack', 'unpack_worker.ts']]) {
  await esbuild.build({
    entryPoints: [join(here, 'src', source)],
    bundle: true,
    format: 'esm',
    target: 'chrome100',
    outfile: join(out, name + '.js'),
    minify,
    sourcemap: true,
    legalComments: 'linked',
    logLevel: 'warning',
    // 7-Zip's module reaches for Node's modules only when it runs under Node.
    external: ['module', 'fs', 'path', 'url', 'worker_threads', 'crypto'],
  });
  scripts.push(name + '.js');
}

// The core's glue, minified with a map back to emscripten's output.
const glue = readFileSync(join(core, 'pelmora.js'), 'utf8');
const glueOut = await esbuild.transform(glue, {
  loader: 'js', format: 'esm', target: 'chrome100', minify, sourcemap: 'external', sourcefile: 'pelmora.js',
});
writeFileSync(join(out, 'pelmora.js'), glueOut.code + '//# sourceMappingURL=pelmora.js.map\n');
writeFileSync(join(out, 'pelmora.js.map'), glueOut.map);

const copy = (from, name) => copyFileSync(from, join(out, name));
copy(join(here, 'index.html'), 'index.html');
copy(join(here, 'style.css'), 'style.css');
copy(join(core, 'pelmora.wasm'), 'pelmora.wasm');
copy(join(here, 'node_modules', '7z-wasm', '7zz.wasm'), '7zz.wasm');
const pictures = join(here, '..', 'resources', 'pictures');
for (const name of readdirSync(pictures)) copy(join(pictures, name), join('pictures', name));
copy(join(here, '..', 'resources', 'LICENSES'), 'LICENSES.txt');

// The app icons: the window's icon scaled (bilinear) onto the page's blue,
// with room around it for the shapes that installed apps are cut to.
function appIcon(size) {
  const source = PNG.sync.read(readFileSync(join(pictures, 'icon_128.png')));
  const icon = new PNG({width: size, height: size});
  const inner = Math.round(size * 0.7);
  const offset = (size - inner) / 2;
  const sample = (x, y, c) => source.data[(y * source.width + x) * 4 + c];
  for (let y = 0; y < size; ++y) {
    for (let x = 0; x < size; ++x) {
      const o = (y * size + x) * 4;
      const back = [0x0a, 0x24, 0x6a];
      let rgba = [0, 0, 0, 0];
      const u = ((x - offset + 0.5) / inner) * source.width - 0.5;
      const v = ((y - offset + 0.5) / inner) * source.height - 0.5;
      if (u > -1 && v > -1 && u < source.width && v < source.height) {
        const x0 = Math.max(0, Math.floor(u));
        const y0 = Math.max(0, Math.floor(v));
        const x1 = Math.min(source.width - 1, x0 + 1);
        const y1 = Math.min(source.height - 1, y0 + 1);
        const fx = Math.min(1, Math.max(0, u - x0));
        const fy = Math.min(1, Math.max(0, v - y0));
        rgba = [0, 1, 2, 3].map((c) =>
          (sample(x0, y0, c) * (1 - fx) + sample(x1, y0, c) * fx) * (1 - fy) +
          (sample(x0, y1, c) * (1 - fx) + sample(x1, y1, c) * fx) * fy);
      }
      const a = rgba[3] / 255;
      for (let c = 0; c < 3; ++c) icon.data[o + c] = Math.round(rgba[c] * a + back[c] * (1 - a));
      icon.data[o + 3] = 255;
    }
  }
  return PNG.sync.write(icon);
}
const icons = [192, 512].map((size) => {
  writeFileSync(join(out, 'pictures', `app_${size}.png`), appIcon(size));
  return {src: `pictures/app_${size}.png`, sizes: `${size}x${size}`, type: 'image/png', purpose: 'any maskable'};
});
writeFileSync(join(out, 'manifest.webmanifest'), JSON.stringify({
  name: '数据更新服务',
  short_name: '数据更新',
  description: '在电脑上用 Chrome 或 Edge 连接雷达测速预警仪，更新数据和修改配置。',
  lang: 'zh-CN',
  id: './',
  start_url: './',
  scope: './',
  display: 'standalone',
  background_color: '#d4d0c8',
  theme_color: '#0a246a',
  icons,
}, null, 2) + '\n');

const files = ['index.html', 'style.css', 'manifest.webmanifest', ...scripts, 'pelmora.js', 'pelmora.wasm', '7zz.wasm',
  ...readdirSync(join(out, 'pictures')).sort().map((n) => 'pictures/' + n)];
const hash = createHash('sha256');
for (const f of files) hash.update(readFileSync(join(out, f)));
const version = hash.digest('hex').slice(0, 12);
const sw = readFileSync(join(here, 'sw.js'), 'utf8')
  .replace('@VERSION@', version)
  .replace('@FILES@', JSON.stringify(files));
writeFileSync(join(out, 'sw.js'), sw);
console.log(`web page built into ${out} (${version})`);

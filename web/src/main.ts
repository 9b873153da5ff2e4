// The page: the window's controls over the core's WebWindow (web/web_window.cpp).
// The core calls back through Module.pelmoraPage (controls and dialogs),
// Module.pelmoraHid (WebHID) and Module.pelmoraArchiver (7-Zip). Calls into the
// core that may suspend (device, network, dialogs) run one after another.
import {extract, type CoreFS} from './archiver';
import {message, provinceDialog, settingsDialog, type ProvinceLayout, type SettingsView} from './dialogs';
import {lackOf, noticeOf, thisBrowser} from './support';
import {FILTERS, HidGlue} from './webhid';

const CAPTION = '数据更新服务';
const PROGRESS_PERIOD_MS = 166;
const UPLOAD_FOLDER = '/files';

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

function setEnabled(id: string, enabled: boolean): void {
  const e = $<HTMLButtonElement | HTMLInputElement>(id);
  e.disabled = !enabled;
  // The open button stands for the file input; forgetting the device waits,
  // like opening a file, until the worker let go of the device.
  if (id === 'file') {
    $<HTMLButtonElement>('open').disabled = !enabled;
    $<HTMLButtonElement>('forget').disabled = !enabled;
  }
}

// The page cannot reach a device here: the notice instead of the controls.
function showLack(): boolean {
  const lack = lackOf(thisBrowser());
  if (!lack) return false;
  const notice = noticeOf(lack);
  $('support-title').textContent = notice.title;
  $('support-text').textContent = notice.text;
  $('support').hidden = false;
  document.body.dataset.support = lack;
  return true;
}

// One call into the core at a time: Asyncify keeps one suspended stack only.
// (Calls that come while one is suspended are plain exports: pelmora_web.cpp.)
let queue: Promise<unknown> = Promise.resolve();
function serial(call: () => unknown): Promise<unknown> {
  queue = queue.then(call).catch((e) => console.error('pelmora:', e));
  return queue;
}

async function start(): Promise<void> {
  if (showLack()) {
    document.body.dataset.ready = '1';
    return;
  }
  const hid = (navigator as Navigator & {hid: HID}).hid;
  const glue = new HidGlue(hid);
  let writing = false;
  const here = (file: string) => new URL(file, document.baseURI).href;
  let core: any = null;
  let win: any = null;
  let provinceLayout: ProvinceLayout | null = null;
  let ids: {settings: number; update: number; open: number} = {settings: 0, update: 0, open: 0};
  let address = 0;
  // A dialog's step, also while the worker waits in that dialog (pelmora_web.cpp).
  const step = (fn: string, ...args: unknown[]) => {
    core['_' + fn](address, ...args);
    return core.pelmoraResult;
  };
  const withText = (texts: string[], call: (ptrs: number[]) => void) => {
    const ptrs = texts.map((t) => {
      const size = core.lengthBytesUTF8(t) + 1;
      const p = core._malloc(size);
      core.stringToUTF8(t, p, size);
      return p;
    });
    try {
      call(ptrs);
    } finally {
      ptrs.forEach((p) => core._free(p));
    }
  };

  const page = {
    setTitle(text: string) {
      $('title').textContent = text;
      document.title = text;
    },
    setStatus(text: string) {
      $('status').textContent = text;
    },
    enableButton(id: number, enabled: boolean) {
      const name = id === ids.settings ? 'settings' : id === ids.update ? 'update' : 'file';
      setEnabled(name, enabled);
    },
    setBar(text: string, position: number, range: number) {
      $('progress-text').textContent = text;
      const fraction = range > 0 ? Math.min(1, position / range) : 0;
      $('progress-bar').style.width = `${(100 * fraction).toFixed(2)}%`;
      const bar = $('progress');
      bar.setAttribute('aria-valuenow', String(Math.round(100 * fraction)));
      if (text) bar.setAttribute('aria-valuetext', text);
      else bar.removeAttribute('aria-valuetext');
    },
    // While the device is written: the notice, and a question before the page goes.
    setWriting(on: boolean) {
      writing = on;
      $('writing').hidden = !on;
      // Another device is not chosen in the middle of a write.
      $<HTMLButtonElement>('connect').disabled = on;
    },
    startConnectTimer(delayMs: number) {
      setTimeout(() => serial(() => win.onConnectTimer()), delayMs);
    },
    message: (text: string, caption: string, icon: number, kind: number, detail: string) =>
      message(text, caption, icon, kind, detail),
    provinceDialog() {
      provinceLayout ??= core.provinceLayout() as ProvinceLayout;
      return provinceDialog(
        provinceLayout,
        {
          click: (index, nowTicked) => step('pelmora_province_click', index, nowTicked ? 1 : 0),
          clickNational: (nowTicked) => void step('pelmora_national_click', nowTicked ? 1 : 0),
          pressOk: () => step('pelmora_province_press_ok'),
          state: () => step('pelmora_province_state'),
        },
        here('pictures/bitmap_147.png'),
      );
    },
    settingsDialog() {
      const view = core.settingsView(win) as SettingsView;
      return settingsDialog(
        view,
        (tz, bs, be, bands, sf) => {
          let refusal = '';
          withText([tz, bs, be, bands], (p) => {
            refusal = step('pelmora_settings_press_ok', p[0], p[1], p[2], p[3], sf ? 1 : 0) as string;
          });
          return refusal;
        },
        CAPTION,
      );
    },
  };

  const {default: createPelmora} = await import(here('pelmora.js'));
  core = await createPelmora({
    locateFile: (file: string) => here(file),
    pelmoraPage: page,
    pelmoraHid: glue,
    pelmoraArchiver: {
      extract(archive: string, destination: string, maxBytes: number, maxEntries: number) {
        // The bar's text is the core's ("正在解压数据..."); the page adds 7-Zip's percentage.
        const base = $('progress-text').textContent ?? '';
        return extract(core.FS as CoreFS, archive, destination, maxBytes, maxEntries, here('7zz.wasm'),
          here('unpack.js'), (percent) => page.setBar(`${base} ${percent}%`, percent, 100));
      },
    },
  });
  core.FS.mkdir(UPLOAD_FOLDER);
  core.FS.chdir(UPLOAD_FOLDER);
  win = new core.WebWindow();
  // The site serving the page may name its own version file (or archive).
  const config: {versionFile?: unknown} = await fetch(here('pelmora-config.json'), {cache: 'no-store'})
    .then((r) => (r.ok ? r.json() : {}))
    .catch(() => ({}));
  if (typeof config.versionFile === 'string') win.setVersionEndpoint(new URL(config.versionFile, document.baseURI).href);
  address = win.address();
  ids = core.controlIds();

  const choose = async (file: File, dropped: boolean) => {
    // The browser gives the file's name, not its path: it is kept under that
    // name in the working folder, and the status line shows the name.
    const name = file.name.replace(/[/\\]/g, '_').slice(0, 259);
    const data = new Uint8Array(await file.arrayBuffer());
    if (!dropped) core._pelmora_abort_version_check(address);
    serial(() => {
      core.FS.writeFile(UPLOAD_FOLDER + '/' + name, data);
      return win.onFileChosen(name, dropped);
    });
  };
  $<HTMLInputElement>('file').addEventListener('change', (event) => {
    const input = event.target as HTMLInputElement;
    const file = input.files?.[0];
    if (file) choose(file, false);
    input.value = '';
  });
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    const file = event.dataTransfer?.files?.[0];
    if (file && !$<HTMLInputElement>('file').disabled) choose(file, true);
  });
  $('update').addEventListener('click', () => serial(() => win.onUpdateButton()));
  $('settings').addEventListener('click', () => serial(() => win.onSettingsButton()));
  $('open').addEventListener('click', () => $<HTMLInputElement>('file').click());
  // The forget action is offered while the browser remembers a device.
  const showForget = async () => {
    $('forget').hidden = (await hid.getDevices()).filter(HidGlue.matches).length === 0;
  };
  $('connect').addEventListener('click', async () => {
    // requestDevice needs this click's user activation: it is called at once.
    const chosen = await hid.requestDevice({filters: FILTERS}).catch(() => [] as HIDDevice[]);
    if (chosen.length > 0) serial(() => win.onDeviceArrival());
    showForget();
  });
  $('forget').addEventListener('click', async () => {
    const devices = (await hid.getDevices()).filter(HidGlue.matches);
    // Closed by the core first, so that no report is in flight when the grant goes.
    await serial(() => win.onDeviceRemoval());
    await Promise.all(devices.map((d) => d.forget().catch(() => undefined)));
    showForget();
  });
  hid.addEventListener('connect', (event) => {
    if (HidGlue.matches((event as HIDConnectionEvent).device)) serial(() => win.onDeviceArrival());
    showForget();
  });
  hid.addEventListener('disconnect', (event) => {
    if (HidGlue.matches((event as HIDConnectionEvent).device)) serial(() => win.onDeviceRemoval());
  });
  window.addEventListener('beforeunload', (event) => {
    if (writing) event.preventDefault();
  });
  showForget();
  setInterval(() => core._pelmora_progress_timer(address), PROGRESS_PERIOD_MS);
  await serial(() => win.onInitDialog());
  document.body.dataset.ready = '1';

  if ('serviceWorker' in navigator && location.protocol !== 'file:') {
    navigator.serviceWorker.register(here('sw.js')).catch(() => undefined);
  }
}

start().catch((e) => {
  console.error('pelmora:', e);
  document.body.dataset.ready = 'failed';
});

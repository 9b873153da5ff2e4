// 7-Zip in a worker of its own, so that the page keeps drawing while it
// unpacks: the archive comes in, 7-Zip's percentages go out as it prints them,
// and at the end the plain files and folders it made, within the bounds on
// bytes and entries (web/src/archiver.ts writes them into the core's files).
import SevenZip from '7z-wasm';

import {FAILED, TOO_LARGE, TOO_MANY_ENTRIES, type UnpackEntry, type UnpackMessage, type UnpackRequest}
  from './unpack_protocol';

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<UnpackRequest>) => void) | null;
  postMessage(message: UnpackMessage, transfer?: Transferable[]): void;
};

scope.onmessage = async ({data: request}) => {
  // 7-Zip's progress: "NN%" among backspaces, no line ends.
  let printed = '';
  let shown = -1;
  const sz = await SevenZip({
    locateFile: () => request.wasmUrl,
    stdout: (c: number) => {
      printed = (printed + String.fromCharCode(c)).slice(-8);
      const m = /(\d{1,3})%$/.exec(printed);
      if (m && Number(m[1]) !== shown && Number(m[1]) <= 100) {
        shown = Number(m[1]);
        scope.postMessage({progress: shown});
      }
    },
    stderr: () => undefined,
    print: () => undefined,
    printErr: () => undefined,
    // The program's exit must not end the module: 7-Zip ends with a code.
    quit: () => undefined,
  });
  sz.FS.mkdir('/in');
  sz.FS.mkdir('/out');
  sz.FS.writeFile('/in/' + request.name, request.archive);
  let code = 0;
  try {
    const rc = sz.callMain(['x', '-aoa', '-y', '-bso0', '-bse0', '-bsp1', '-o/out', '--', '/in/' + request.name]) as unknown;
    if (typeof rc === 'number') code = rc;
  } catch (e) {
    const status = (e as {status?: number}).status;
    code = typeof status === 'number' ? status : FAILED;
  }

  // Bounds of 0 are off. Links, devices and pipes are never taken.
  const entries: UnpackEntry[] = [];
  let bytes = 0;
  let passed = 0;
  const walk = (from: string, relative: string): boolean => {
    for (const name of sz.FS.readdir(from)) {
      if (name === '.' || name === '..') continue;
      const source = from + '/' + name;
      const path = relative ? relative + '/' + name : name;
      const st = sz.FS.lstat(source);
      if (request.maxEntries > 0 && entries.length + 1 > request.maxEntries) {
        passed = TOO_MANY_ENTRIES;
        return false;
      }
      if (sz.FS.isDir(st.mode)) {
        entries.push({path, data: null});
        if (!walk(source, path)) return false;
      } else if (sz.FS.isFile(st.mode)) {
        bytes += st.size;
        if (request.maxBytes > 0 && bytes > request.maxBytes) {
          passed = TOO_LARGE;
          return false;
        }
        entries.push({path, data: sz.FS.readFile(source) as Uint8Array});
      } else {
        // counted as an entry all the same, as the copy into the core counts it
        entries.push({path: '', data: null});
      }
    }
    return true;
  };
  if (!walk('/out', '')) {
    scope.postMessage({code, passed, entries: []});
    return;
  }
  const kept = entries.filter((e) => e.path !== '');
  scope.postMessage({code, passed: 0, entries: kept},
    kept.flatMap((e) => (e.data ? [e.data.buffer as ArrayBuffer] : [])));
};

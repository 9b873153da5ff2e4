// Unpacking with 7-Zip compiled to WebAssembly (npm 7z-wasm), for the core's
// RunArchiver (net/archiver_web.cpp). The archive is read from the core's
// in-memory file system and unpacked in 7-Zip's own; then only plain files and
// folders are copied into the extraction folder, and the copy stops (leaving
// nothing) once the bounds on bytes or entries are passed.
// 7-Zip's loader is fetched only when an archive is opened: the local route
// never needs it.

// The core module's file system: the calls used here.
export interface CoreFS {
  readFile(path: string): Uint8Array;
  writeFile(path: string, data: Uint8Array): void;
  mkdir(path: string): void;
  readdir(path: string): string[];
  lstat(path: string): {mode: number; size: number};
  isDir(mode: number): boolean;
  isFile(mode: number): boolean;
  unlink(path: string): void;
  rmdir(path: string): void;
}

// Answers besides 7-Zip's exit code (net/archiver_web.cpp).
const FAILED = -1;
const TOO_LARGE = -2;
const TOO_MANY_ENTRIES = -3;

function removeTree(fs: CoreFS, path: string): void {
  let st;
  try {
    st = fs.lstat(path);
  } catch {
    return;
  }
  if (!fs.isDir(st.mode)) {
    fs.unlink(path);
    return;
  }
  for (const name of fs.readdir(path)) if (name !== '.' && name !== '..') removeTree(fs, path + '/' + name);
  fs.rmdir(path);
}

export async function extract(
  core: CoreFS,
  archivePath: string,
  destination: string,
  maxBytes: number,
  maxEntries: number,
  wasmUrl: string,
): Promise<number> {
  let archive: Uint8Array;
  try {
    archive = core.readFile(archivePath);
  } catch {
    return FAILED;
  }
  const {default: SevenZip} = await import('7z-wasm');
  const sz = await SevenZip({
    locateFile: () => wasmUrl,
    print: () => undefined,
    printErr: () => undefined,
    // The program's exit must not end the page's module: 7-Zip ends with a code.
    quit: () => undefined,
  });
  const name = archivePath.slice(archivePath.lastIndexOf('/') + 1) || 'archive';
  sz.FS.mkdir('/in');
  sz.FS.mkdir('/out');
  sz.FS.writeFile('/in/' + name, archive);
  let code = 0;
  try {
    const rc = sz.callMain(['x', '-aoa', '-y', '-bd', '-o/out', '--', '/in/' + name]) as unknown;
    if (typeof rc === 'number') code = rc;
  } catch (e) {
    const status = (e as {status?: number}).status;
    code = typeof status === 'number' ? status : FAILED;
  }

  // Bounds of 0 are off.
  let bytes = 0;
  let entries = 0;
  let passed = 0;
  const copy = (from: string, to: string): boolean => {
    for (const entry of sz.FS.readdir(from)) {
      if (entry === '.' || entry === '..') continue;
      const source = from + '/' + entry;
      const target = to + '/' + entry;
      const st = sz.FS.lstat(source);
      if (maxEntries > 0 && ++entries > maxEntries) {
        passed = TOO_MANY_ENTRIES;
        return false;
      }
      if (sz.FS.isDir(st.mode)) {
        try {
          core.mkdir(target);
        } catch {
          // already there (an earlier entry of the same name)
        }
        if (!copy(source, target)) return false;
      } else if (sz.FS.isFile(st.mode)) {
        bytes += st.size;
        if (maxBytes > 0 && bytes > maxBytes) {
          passed = TOO_LARGE;
          return false;
        }
        core.writeFile(target, sz.FS.readFile(source));
      }
      // Links, devices and pipes are never copied.
    }
    return true;
  };
  if (!copy('/out', destination.replace(/\/+$/, ''))) {
    for (const entry of core.readdir(destination)) {
      if (entry !== '.' && entry !== '..') removeTree(core, destination.replace(/\/+$/, '') + '/' + entry);
    }
    return passed;
  }
  return code;
}

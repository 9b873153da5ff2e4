// Unpacking with 7-Zip compiled to WebAssembly (npm 7z-wasm), for the core's
// RunArchiver (net/archiver_web.cpp). The archive is read from the core's
// in-memory file system and unpacked in a worker (web/src/unpack_worker.ts),
// which reports 7-Zip's percentages and hands back only plain files and
// folders; nothing is kept once the bounds on bytes or entries are passed.
// The worker and 7-Zip's loader are fetched only when an archive is opened.
import {FAILED, type UnpackMessage, type UnpackRequest} from './unpack_protocol';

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
  workerUrl: string,
  onProgress: (percent: number) => void = () => undefined,
): Promise<number> {
  let archive: Uint8Array;
  try {
    archive = core.readFile(archivePath);
  } catch {
    return FAILED;
  }
  const name = archivePath.slice(archivePath.lastIndexOf('/') + 1) || 'archive';
  const worker = new Worker(workerUrl, {type: 'module'});
  const result = await new Promise<Extract<UnpackMessage, {code: number}> | null>((resolve) => {
    worker.onmessage = ({data}: MessageEvent<UnpackMessage>) => {
      if ('progress' in data) onProgress(data.progress);
      else resolve(data);
    };
    worker.onerror = () => resolve(null);
    const request: UnpackRequest = {archive, name, maxBytes, maxEntries, wasmUrl};
    worker.postMessage(request, [archive.buffer as ArrayBuffer]);
  });
  worker.terminate();
  if (!result) return FAILED;
  const root = destination.replace(/\/+$/, '');
  if (result.passed !== 0) {
    for (const entry of core.readdir(root)) if (entry !== '.' && entry !== '..') removeTree(core, root + '/' + entry);
    return result.passed;
  }
  for (const entry of result.entries) {
    const target = root + '/' + entry.path;
    if (entry.data) {
      core.writeFile(target, entry.data);
    } else {
      try {
        core.mkdir(target);
      } catch {
        // already there (an earlier entry of the same name)
      }
    }
  }
  return result.code;
}

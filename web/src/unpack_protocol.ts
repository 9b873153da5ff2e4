// What the page and its unpacking worker (web/src/unpack_worker.ts) say to
// each other.

export interface UnpackRequest {
  archive: Uint8Array;
  name: string;
  maxBytes: number;
  maxEntries: number;
  wasmUrl: string;
}
export interface UnpackEntry {
  path: string; // relative, '/'-separated
  data: Uint8Array | null; // null: a folder
}
export type UnpackMessage =
  | {progress: number}
  | {code: number; passed: number; entries: UnpackEntry[]};

// Answers besides 7-Zip's exit code (net/archiver_web.cpp).
export const FAILED = -1;
export const TOO_LARGE = -2;
export const TOO_MANY_ENTRIES = -3;

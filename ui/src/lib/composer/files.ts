// Attaching files: what the composer refuses, and reading a file for sending.
import { sizeText } from './size';

export const MAX_FILE_BYTES = 64 * 1024 * 1024;
export const MAX_FILES = 10;
export const TOO_MANY = 'At most 10 files at a time.';

export function tooLargeText(name: string, size: number): string {
  return `${name} is ${sizeText(size)}: files can be at most 64 MiB.`;
}

interface Sized {
  name: string;
  size: number;
}

/**
 * Adds `incoming` to the files already attached: each file over 64 MiB is refused with its
 * name and size, and once ten are attached the rest are refused with one line.
 */
export function admitFiles<F extends Sized>(attached: readonly F[], incoming: Iterable<F>):
    { files: F[]; errors: string[] } {
  const files = [...attached];
  const errors: string[] = [];
  let full = false;
  for (const file of incoming) {
    if (!(file.size <= MAX_FILE_BYTES)) {
      errors.push(tooLargeText(file.name, file.size));
      continue;
    }
    if (files.length >= MAX_FILES) {
      full = true;
      continue;
    }
    files.push(file);
  }
  if (full) errors.push(TOO_MANY);
  return { files, errors };
}

/** Base64 of bytes, in pieces small enough for String.fromCharCode's argument list. */
export function bytesToBase64(bytes: Uint8Array): string {
  const piece = 3 * 8192; // a multiple of 3, so the pieces' base64 joins without padding inside
  let out = '';
  for (let at = 0; at < bytes.length; at += piece) {
    const part = bytes.subarray(at, at + piece);
    let binary = '';
    for (let i = 0; i < part.length; i += 4096) {
      binary += String.fromCharCode(...part.subarray(i, i + 4096));
    }
    out += btoa(binary);
  }
  return out;
}

export async function readBase64(file: Blob): Promise<string> {
  return bytesToBase64(new Uint8Array(await file.arrayBuffer()));
}

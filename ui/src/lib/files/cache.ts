// The page-wide cache of file bytes: for each file of a message (and each preview picture) the
// request in flight and, once it is done, an object URL of its bytes, so a chat opened again
// shows its pictures at once and nothing is fetched twice. A failed request is forgotten, so the
// next asking tries again. Object URLs are kept for the page's whole life.
//
// Only blobs of the picture and video types the page draws get an object URL here; that URL is
// the only kind of address, besides the page's own data URLs, that goes into an <img> or <video>.
import { api } from '$lib/native';
import type { Message } from '$lib/types';
import { blobType, messageFiles, pictureType, PICTURE_TYPES, PREFETCH_LIMIT } from './kinds';

type Source = (args: { chat: string; msg: string; index: number }) => Promise<unknown>;

let fileSource: Source = (a) => api.fileData(a);
let previewSource: Source = (a) => api.previewImage(a);

interface Entry {
  done: Promise<string>;
  url: string | null;
}
const entries = new Map<string, Entry>();

export const fileKey = (chat: string, msg: string, index: number) => `${chat}/${msg}/${index}`;
export const previewKey = (chat: string, msg: string, index: number) => `preview/${chat}/${msg}/${index}`;

const DRAWN = new Set([...PICTURE_TYPES, 'video/mp4', 'video/webm']);

/** The bytes of base64 `data` as a blob of `type`; a value that is no base64 fails. */
export function base64Blob(data: unknown, type: string): Blob {
  if (typeof data !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(data) || data.length % 4 === 1) {
    throw new Error("The file's data is damaged.");
  }
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type });
}

/** The object URL of a cached blob, or null while it loads or when it was never asked for. */
export function cachedUrl(key: string): string | null {
  return entries.get(key)?.url ?? null;
}

function load(key: string, fetch: () => Promise<Blob>): Promise<string> {
  const had = entries.get(key);
  if (had) return had.done;
  const entry: Entry = { done: Promise.resolve(''), url: null };
  entry.done = fetch().then((blob) => {
    // A type outside the drawn ones would be a slip of this module; such bytes stay unnamed.
    if (!DRAWN.has(blob.type)) throw new Error("The file can't be shown here.");
    entry.url = URL.createObjectURL(blob);
    return entry.url;
  });
  entries.set(key, entry);
  entry.done.catch(() => {
    if (entries.get(key) === entry) entries.delete(key);
  });
  return entry.done;
}

/** Fetches a file of a message with `file_data` once for the page and answers its object URL. */
export function loadFile(chat: string, msg: string, f: { index: number; name: string; mime: string }): Promise<string> {
  return load(fileKey(chat, msg, f.index), async () => {
    const answer = await fileSource({ chat, msg, index: f.index });
    const data = answer && typeof answer === 'object' ? (answer as { data?: unknown }).data : undefined;
    return base64Blob(data, blobType(f));
  });
}

/** Fetches a preview's picture with `preview_image` once for the page; only the picture types count. */
export function loadPreviewImage(chat: string, msg: string, index: number): Promise<string> {
  return load(previewKey(chat, msg, index), async () => {
    const answer = await previewSource({ chat, msg, index });
    const o = answer && typeof answer === 'object' ? (answer as { data?: unknown; mime?: unknown }) : {};
    if (typeof o.mime !== 'string' || !PICTURE_TYPES.includes(o.mime)) throw new Error('The preview has no picture.');
    return base64Blob(o.data, o.mime);
  });
}

/**
 * Loads the pictures of up to `limit` bytes among the last 30 messages of a chat, one at a time
 * so the bridge stays free for what the user does; failures are let go.
 */
export async function preloadPictures(
  chat: string, messages: readonly Message[], limit = PREFETCH_LIMIT,
): Promise<void> {
  for (const m of messages.slice(-30)) {
    if (typeof m.id !== 'string' || m.id === '') continue;
    for (const f of messageFiles(m)) {
      if (f.index === null || f.size === null || f.size > limit || !pictureType(f)) continue;
      await loadFile(chat, m.id, { index: f.index, name: f.name, mime: f.mime }).catch(() => undefined);
    }
  }
}

/** For tests: other sources of bytes, and an empty cache. */
export function resetFiles(sources?: { file?: Source; preview?: Source }): void {
  entries.clear();
  if (sources?.file) fileSource = sources.file;
  if (sources?.preview) previewSource = sources.preview;
}

// What a message's file is to the page: a picture, a video or just a file, and the items of a
// message as the page can trust them. The file's name and type come from whoever sent it, so
// they only ever choose among the few types the page draws itself; nothing else reaches an
// <img> or <video>.
import type { Message } from '$lib/types';

export const PICTURE_TYPES: readonly string[] = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
export const VIDEO_TYPES: readonly string[] = ['video/mp4', 'video/webm', 'video/quicktime'];

/** Pictures and videos up to this size are fetched without being asked. */
export const AUTO_LOAD_LIMIT = 16_000_000;
/** The chat list's prefetch loads pictures up to this size. */
export const PREFETCH_LIMIT = 4_194_304;

const pictureByExtension: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
};
const videoByExtension: Record<string, string> = {
  mp4: 'video/mp4', m4v: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime',
};

/** A file as the page uses it; `index` and `size` are null when the message's value is unusable. */
export interface FileItem {
  index: number | null;
  name: string;
  mime: string;
  size: number | null;
}

export interface PreviewItem {
  index: number | null;
  url: string;
  title: string;
  desc: string;
  image: boolean;
}

function extension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

function lookup(table: Record<string, string>, key: string): string | null {
  return Object.hasOwn(table, key) ? table[key] : null;
}

// A sender that doesn't know the type says nothing or "application/octet-stream"; only then
// does the name's extension count.
function untyped(mime: string): boolean {
  return mime === '' || mime === 'application/octet-stream';
}

/** The picture type of a file, or null when it is no picture the page draws. */
export function pictureType(f: { name: string; mime: string }): string | null {
  if (PICTURE_TYPES.includes(f.mime)) return f.mime;
  return untyped(f.mime) ? lookup(pictureByExtension, extension(f.name)) : null;
}

/** The video type of a file, or null. */
export function videoType(f: { name: string; mime: string }): string | null {
  if (VIDEO_TYPES.includes(f.mime)) return f.mime;
  return untyped(f.mime) ? lookup(videoByExtension, extension(f.name)) : null;
}

/** The type a video is played as: a QuickTime file is handed to the player as MP4. */
export function playType(video: string): string {
  return video === 'video/quicktime' ? 'video/mp4' : video;
}

/** The type of the blob made of a file's bytes. */
export function blobType(f: { name: string; mime: string }): string {
  const picture = pictureType(f);
  if (picture) return picture;
  const video = videoType(f);
  return video ? playType(video) : 'application/octet-stream';
}

export type FileForm = 'picture' | 'video' | 'file';

export function fileForm(f: { name: string; mime: string }): FileForm {
  if (pictureType(f)) return 'picture';
  if (videoType(f)) return 'video';
  return 'file';
}

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The files of a message; entries that are not objects are dropped. */
export function messageFiles(m: Message): FileItem[] {
  if (m.deleted || m.unsupported || !Array.isArray(m.files)) return [];
  return m.files
    .filter((f): f is NonNullable<typeof f> => !!f && typeof f === 'object')
    .map((f) => ({ index: count(f.index), name: text(f.name), mime: text(f.mime).toLowerCase(), size: count(f.size) }));
}

/** True for a link that may be shown and opened: absolute https. */
function httpsLink(url: string): boolean {
  if (!/^https:\/\//i.test(url)) return false;
  try {
    return new URL(url).protocol === 'https:';
  } catch {
    return false;
  }
}

/** The link previews of a message; only https links are kept. */
export function messagePreviews(m: Message): PreviewItem[] {
  if (m.deleted || m.unsupported || !Array.isArray(m.previews)) return [];
  return m.previews
    .filter((p): p is NonNullable<typeof p> => !!p && typeof p === 'object')
    .map((p) => ({
      index: count(p.index), url: text(p.url), title: text(p.title), desc: text(p.desc), image: p.image === true,
    }))
    .filter((p) => httpsLink(p.url));
}

/** The host a preview card shows: the link without "https://" and from the first "/", "?" or "#" on. */
export function previewHost(url: string): string {
  const rest = url.replace(/^https:\/\//i, '');
  const end = rest.search(/[/?#]/);
  return end < 0 ? rest : rest.slice(0, end);
}

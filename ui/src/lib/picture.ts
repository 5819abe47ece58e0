// The picture component's rules: the fallback colour and letter of a handle, the presence dot's
// size, and the page-wide cache of fetched pictures.

export const avatarColours = [
  '#4a4c47', '#2f5f7c', '#3d6b4f', '#6b4f7c', '#a65e2b', '#7c6a3d', '#8a4a5a', '#3d6b6b',
] as const;

const stripAt = (handle: string): string => (handle.startsWith('@') ? handle.slice(1) : handle);

/** The index into `avatarColours` for a handle. */
export function colourIndex(handle: string): number {
  const h = stripAt(handle);
  let v = 7;
  for (let i = 0; i < h.length; i++) v = (v * 31 + h.charCodeAt(i)) % 4294967296;
  return v % 8;
}

export function avatarColour(handle: string): string {
  return avatarColours[colourIndex(handle)];
}

/** The first character of the handle, in capitals ("" for an empty one). */
export function initial(handle: string): string {
  const first = Array.from(stripAt(handle))[0] ?? '';
  return first.toUpperCase();
}

/** Diameter of the presence dot at a picture size. */
export function dotSize(size: number): number {
  return Math.max(8, Math.round(size / 10) * 2);
}

/** Size of the group symbol at a picture size. */
export function groupSymbolSize(size: number): number {
  return size >= 40 ? 20 : 16;
}

/** Font size of the initial: 42 % of the picture, rounded. */
export function initialSize(size: number): number {
  return Math.round(size * 0.42);
}

// Only pictures as data URLs of the image kinds the page draws are used; anything else the
// native side hands back is treated as no picture at all.
const pictureUrl = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/=]+$/;

export function usablePicture(v: unknown): string | null {
  return typeof v === 'string' && pictureUrl.test(v) ? v : null;
}

export type PictureFetch = (id: string) => Promise<unknown>;

const cache = new Map<string, Promise<string | null>>();

/**
 * The picture of an identity or chat at a picture version, fetched once for the page's life.
 * A failed fetch is logged and forgotten, so the next asking tries again.
 */
export function loadPicture(id: string, version: unknown, fetch: PictureFetch): Promise<string | null> {
  const key = `${id}\u0000${String(version ?? '')}`;
  const known = cache.get(key);
  if (known) return known;
  const pending = fetch(id).then(
    (answer) => usablePicture(answer),
    (e: unknown) => {
      cache.delete(key);
      console.warn('profile picture:', e instanceof Error ? e.message : String(e));
      return null;
    },
  );
  cache.set(key, pending);
  return pending;
}

/** Empties the cache (tests; an account's pictures after it is removed). */
export function forgetPictures(): void {
  cache.clear();
}

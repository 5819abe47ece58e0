// Which picture draws an emoji. The page carries the list of image names, so it can tell
// without a request whether a picture exists.
import { imageNames, shortcodeNames } from '$lib/generated/emoji-names';

export interface ImageSet {
  images: ReadonlySet<string>; // "/emoji/{name}.webp"
  shortcodes: ReadonlySet<string>; // "/emoji/s/{name}.webp"
}

export const emojiSet: ImageSet = {
  images: new Set(imageNames),
  shortcodes: new Set(shortcodeNames),
};

const SHORTCODE = /^:([a-z0-9_]+):$/;

// Code points in lower-case hexadecimal joined with "-".
export function codeName(text: string): string {
  return Array.from(text, (c) => c.codePointAt(0)!.toString(16)).join('-');
}

// Image name of a code-point sequence: as written, else without U+FE0F, else with U+FE0F
// after its first code point.
export function imageName(text: string, set: ImageSet = emojiSet): string | null {
  if (!text) return null;
  const seq = codeName(text);
  if (set.images.has(seq)) return seq;
  const bare = seq.split('-').filter((p) => p !== 'fe0f');
  if (bare.length === 0) return null;
  const plain = bare.join('-');
  if (set.images.has(plain)) return plain;
  const selected = [bare[0], 'fe0f', ...bare.slice(1)].join('-');
  return set.images.has(selected) ? selected : null;
}

// The picture's path for an emoji text (a shortcode or a sequence), or null when there is none.
export function emojiImage(text: string, set: ImageSet = emojiSet): string | null {
  const sc = SHORTCODE.exec(text);
  if (sc) return set.shortcodes.has(sc[1]) ? `/emoji/s/${sc[1]}.webp` : null;
  const name = imageName(text, set);
  return name ? `/emoji/${name}.webp` : null;
}

// Emoji outside Unicode show differently (or not at all) in other apps.
export function isCustomEmoji(text: string): boolean {
  if (SHORTCODE.test(text)) return true;
  for (const c of text) if (c.codePointAt(0)! >= 0xf0000) return true;
  return false;
}

// Finding emoji in text so that they can be drawn as pictures.
import { emojiImage, emojiSet, type ImageSet } from './images';

export type Piece = { kind: 'text'; text: string } | { kind: 'emoji'; text: string; src: string };

const PICTOGRAPHIC = /\p{Extended_Pictographic}/u;
const SHORTCODE_AT = /:[a-z0-9_]+:/y;
const LONGEST = 12;

// A code point where an emoji may start.
function startsEmoji(c: string): boolean {
  const cp = c.codePointAt(0)!;
  return (
    (cp >= 0x1f1e6 && cp <= 0x1f1ff) || // regional indicators (flags)
    (cp >= 0xf0000 && cp <= 0xffffd) ||
    (cp >= 0x100000 && cp <= 0x10fffd) ||
    PICTOGRAPHIC.test(c)
  );
}

export interface SplitOptions {
  shortcodes?: boolean; // look for ":name:" (default true)
}

export function splitEmoji(text: string, opts: SplitOptions = {}, set: ImageSet = emojiSet): Piece[] {
  const out: Piece[] = [];
  let plain = '';
  const emit = (emoji: string, src: string) => {
    if (plain) out.push({ kind: 'text', text: plain });
    plain = '';
    out.push({ kind: 'emoji', text: emoji, src });
  };
  const useShortcodes = opts.shortcodes ?? true;
  const cps = Array.from(text);
  // Offsets in UTF-16 units of each code point, for the shortcode pattern.
  let offset = 0;
  for (let k = 0; k < cps.length; ) {
    const c = cps[k];
    if (useShortcodes && c === ':') {
      SHORTCODE_AT.lastIndex = offset;
      const m = SHORTCODE_AT.exec(text);
      const src = m && emojiImage(m[0], set);
      if (m && src) {
        emit(m[0], src);
        k += m[0].length; // all ASCII: one code point per unit
        offset += m[0].length;
        continue;
      }
    }
    if (startsEmoji(c)) {
      let found = false;
      for (let len = Math.min(LONGEST, cps.length - k); len >= 1; len--) {
        const run = cps.slice(k, k + len).join('');
        const src = emojiImage(run, set);
        if (src) {
          emit(run, src);
          k += len;
          offset += run.length;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    plain += c;
    offset += c.length;
    k++;
  }
  if (plain) out.push({ kind: 'text', text: plain });
  return out;
}

// The texts of a file in a message: the line under a file card's name, and whether the file can
// still be saved at all.
import { sizeText } from '$lib/composer/size';

export interface CardState {
  /** The last failure's text, or an empty text. */
  failure: string;
  /** The saved file's name, or an empty text. */
  saved: string;
  /** A picture or video is being fetched. */
  loading: boolean;
  /** The video was fetched but the player refused it. */
  playFailed: boolean;
  size: number | null;
}

export interface CardLine {
  text: string;
  danger: boolean;
}

/** The size as people read it; nothing when the message gave no usable size. */
export function sizeLine(size: number | null): string {
  return size === null ? '' : sizeText(size);
}

export function savedText(saved: string): string {
  return `Saved as ${saved}`;
}

/** The card's line: the first that applies of failure, saved, loading, unplayable and size. */
export function cardLine(s: CardState): CardLine {
  if (s.failure) return { text: s.failure, danger: true };
  if (s.saved) return { text: savedText(s.saved), danger: false };
  if (s.loading) return { text: 'Loading…', danger: false };
  const size = sizeLine(s.size);
  if (s.playFailed) return { text: `Can't play here, save it to watch${size ? ` · ${size}` : ''}`, danger: false };
  return { text: size, danger: false };
}

/** False once a failure says the bytes are gone for good: asking to save again can't help. */
export function savable(failure: string): boolean {
  const f = failure.toLowerCase();
  return !(f.includes('expired') || f.includes('removed') || f.includes("isn't on"));
}

/** The last component of a saved path, for "Saved as". */
export function savedName(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

// The emoji choices this device remembers: the recent list and the chosen colour and form.
import { emojiImage, emojiSet, type ImageSet } from './images';
import type { EmojiTone } from './types';

export const RECENT_KEY = 'corvane.recentEmoji';
export const TONE_KEY = 'corvane.emojiTone';
export const RECENT_MAX = 32;

function getItem(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function setItem(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // storage full or refused: the choice lasts for this page only
  }
}

// Entries without a picture are dropped (and repeats, which would show one emoji twice);
// anything unreadable counts as an empty list.
export function readRecent(raw: string | null, set: ImageSet = emojiSet): string[] {
  let value: unknown;
  try {
    value = raw == null ? [] : JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const e of value) {
    if (out.length >= RECENT_MAX) break;
    if (typeof e === 'string' && !out.includes(e) && emojiImage(e, set)) out.push(e);
  }
  return out;
}

export function withRecent(list: readonly string[], text: string): string[] {
  return [text, ...list.filter((e) => e !== text)].slice(0, RECENT_MAX);
}

export function loadRecent(): string[] {
  return readRecent(getItem(RECENT_KEY));
}

export function pushRecent(text: string): string[] {
  const next = withRecent(loadRecent(), text);
  setItem(RECENT_KEY, JSON.stringify(next));
  return next;
}

export function readTone(raw: string | null): EmojiTone {
  try {
    const v = raw == null ? null : JSON.parse(raw);
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      return { c: typeof v.c === 'string' ? v.c : '', m: typeof v.m === 'string' ? v.m : '' };
    }
  } catch {
    // unreadable: no choice
  }
  return { c: '', m: '' };
}

export function loadTone(): EmojiTone {
  return readTone(getItem(TONE_KEY));
}

export function saveTone(tone: EmojiTone): void {
  setItem(TONE_KEY, JSON.stringify({ c: tone.c, m: tone.m }));
}

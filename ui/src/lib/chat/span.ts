// The span of a chat's history that the open view holds: at most three pages of messages
// around what is on screen. Scrolling towards either end fetches the next page on that side and
// drops what lies beyond three pages on the far side, to be fetched again when the user scrolls
// back there. So the list draws the same number of messages, and each page costs the same,
// however far the user has scrolled. Positions count from the chat's first message, as the
// history pages do.
//
//        start                                   end            total
//   ......|======== held: at most 3 pages ========|...............|
//    older pages: fetched ending at `start`        newer pages: ending at `end` + 100
import type { HistoryPage, Message } from '$lib/types';
import { PAGE_SIZE } from './history';

export const KEEP_PAGES = 3;
export const KEEP = KEEP_PAGES * PAGE_SIZE;

export interface Span {
  messages: Message[];
  /** Position of the first held message. */
  start: number;
  /** Position after the last held message. */
  end: number;
  total: number;
}

export const EMPTY_SPAN: Span = { messages: [], start: 0, end: 0, total: 0 };

/** Whether the span reaches the chat's newest message. */
export function atNewest(s: Span): boolean {
  return s.end >= s.total;
}

export function holds(s: Span, id: string): boolean {
  return s.messages.some((m) => m.id === id);
}

/** The span of a newest page: its last three pages. */
export function spanOf(page: HistoryPage): Span {
  const end = page.start + page.messages.length;
  const cut = Math.max(0, page.messages.length - KEEP);
  return { messages: page.messages.slice(cut), start: page.start + cut, end, total: Math.max(page.total, end) };
}

/** Where the page before the span ends, or null when the span starts at the first message. */
export function olderEnd(s: Span): number | null {
  return s.start > 0 ? s.start : null;
}

/** Where the page after the span ends, or null when the span reaches the newest message. */
export function newerEnd(s: Span): number | null {
  return atNewest(s) ? null : Math.min(s.total, s.end + PAGE_SIZE);
}

function ids(messages: Message[]): Set<string> {
  const have = new Set<string>();
  for (const m of messages) if (m.id !== undefined) have.add(m.id);
  return have;
}

/** Puts an older page in front, leaving out messages held already; the newest pages beyond
 * three go. */
export function withOlder(s: Span, got: HistoryPage): Span {
  const have = ids(s.messages);
  const front = got.messages.filter((m) => m.id === undefined || !have.has(m.id));
  // An answer that reaches no further back would be asked for again and again: take it as the
  // start of what this device holds.
  const start = got.start < s.start ? got.start : 0;
  let messages = front.concat(s.messages);
  let end = s.end;
  if (messages.length > KEEP) {
    end -= messages.length - KEEP;
    messages = messages.slice(0, KEEP);
  }
  return { messages, start, end, total: Math.max(s.total, got.total, end) };
}

/** Puts a newer page behind, leaving out what is held already; the oldest pages beyond three
 * go. */
export function withNewer(s: Span, got: HistoryPage): Span {
  const have = ids(s.messages);
  const gotEnd = got.start + got.messages.length;
  const back = got.messages.slice(Math.max(0, s.end - got.start))
    .filter((m) => m.id === undefined || !have.has(m.id));
  // Likewise an answer that reaches no further forward ends the span at the newest message.
  const further = gotEnd > s.end;
  const end = further ? gotEnd : s.end;
  let messages = s.messages.concat(back);
  let start = s.start;
  if (messages.length > KEEP) {
    start += messages.length - KEEP;
    messages = messages.slice(messages.length - KEEP);
  }
  return { messages, start, end, total: further ? Math.max(got.total, end) : end };
}

/**
 * Takes in a fresh newest page. A span that reaches it is joined to it; a span further back
 * stays as it is and only learns the new total, so a message arriving while the user reads old
 * history moves nothing. Only a `pinned` span (the list is at the bottom, far from the span's
 * first messages) drops its oldest pages beyond three; any other stays whole, up to a page
 * more, and past that it is left where it is, as if it were further back.
 */
export function withNewest(s: Span, page: HistoryPage, pinned: boolean): Span {
  if (s.messages.length === 0 || page.start <= s.start) return spanOf(page);
  const kept = { ...s, total: Math.max(page.total, s.end) };
  if (s.end < page.start) return kept;
  const head = page.start - s.start;
  const joined = head + page.messages.length;
  if (!pinned && joined > KEEP + PAGE_SIZE) return kept;
  const cut = pinned ? Math.max(0, joined - KEEP) : 0;
  const messages = s.messages.slice(cut, head).concat(page.messages);
  const end = page.start + page.messages.length;
  return { messages, start: s.start + cut, end, total: Math.max(page.total, end) };
}

/** Jumping to a replied message looks at most this many pages further back. */
export const MAX_JUMP_PAGES = 20;

/**
 * The span that holds message `id`, fetching older pages (at most 20, or until the first
 * message) when it isn't held; null when it isn't found. Failures reject.
 */
export async function reachBack(
  s: Span, id: string, fetch: (end: number) => Promise<HistoryPage>,
): Promise<Span | null> {
  for (let i = 0; i < MAX_JUMP_PAGES && !holds(s, id) && s.start > 0; i++) s = withOlder(s, await fetch(s.start));
  return holds(s, id) ? s : null;
}

import { describe, expect, it } from 'vitest';
import {
  atNewest, EMPTY_SPAN, KEEP, MAX_JUMP_PAGES, newerEnd, olderEnd, reachBack, spanOf, withNewer, withNewest,
  withOlder, type Span,
} from '$lib/chat/span';
import type { HistoryPage, Message } from '$lib/types';

// A chat of `total` messages m0..m{total-1}, served in pages of 100 that end before `end`.
function store(total: number) {
  const all: Message[] = Array.from({ length: total }, (_, i) => ({ id: `m${i}`, ts: 1000 + i }));
  const asked: number[] = [];
  const page = (end: number | null): HistoryPage => {
    const stop = Math.min(end ?? all.length, all.length);
    const start = Math.max(0, stop - 100);
    return { messages: all.slice(start, stop), start, total: all.length };
  };
  const fetch = async (end: number) => { asked.push(end); return page(end); };
  return { all, asked, page, fetch };
}

const ids = (s: Span) => s.messages.map((m) => m.id);
const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `m${from + i}`);
const rangeOf = (r: readonly number[]) => range(r[0], r[1]);

describe('scrolling through a long history', () => {
  it('holds three pages, drops the far side and fetches it again on the way back', () => {
    const s = store(3000);
    let span = spanOf(s.page(null));
    expect([span.start, span.end]).toEqual([2900, 3000]);
    const older: number[] = [];
    while (olderEnd(span) !== null) {
      const end = olderEnd(span)!;
      older.push(end);
      span = withOlder(span, s.page(end));
      expect(span.messages.length).toBeLessThanOrEqual(KEEP);
      expect(ids(span)).toEqual(range(span.start, span.end));
    }
    expect(older).toEqual(Array.from({ length: 29 }, (_, i) => 2900 - i * 100));
    expect([span.start, span.end]).toEqual([0, 300]);

    const newer: number[] = [];
    while (newerEnd(span) !== null) {
      const end = newerEnd(span)!;
      newer.push(end);
      span = withNewer(span, s.page(end));
      expect(span.messages.length).toBeLessThanOrEqual(KEEP);
      expect(ids(span)).toEqual(range(span.start, span.end));
    }
    expect(newer).toEqual(Array.from({ length: 27 }, (_, i) => 400 + i * 100));
    expect(atNewest(span)).toBe(true);
    expect(ids(span)).toEqual(range(2700, 3000));
  });

  it.each([
    // [name, span held, answer, want start, end, ids]
    ['an older page skips messages held already',
      { start: 100, end: 200, ids: [100, 200] }, { start: 50, ids: [50, 101] }, 50, 200, [50, 200]],
    ['an older answer that reaches no further back ends at the start',
      { start: 100, end: 200, ids: [100, 200] }, { start: 100, ids: [100, 101] }, 0, 200, [100, 200]],
    ['a newer page skips what is held and what lies before the span',
      { start: 100, end: 200, ids: [100, 200] }, { start: 150, ids: [150, 250] }, 100, 250, [100, 250]],
  ] as const)('%s', (_name, held, got, start, end, want) => {
    const span: Span = { messages: rangeOf(held.ids).map((id) => ({ id, ts: 1 })), start: held.start, end: held.end, total: 1000 };
    const answer: HistoryPage = { messages: rangeOf(got.ids).map((id) => ({ id, ts: 1 })), start: got.start, total: 1000 };
    const next = got.start <= held.start ? withOlder(span, answer) : withNewer(span, answer);
    expect([next.start, next.end]).toEqual([start, end]);
    expect(ids(next)).toEqual(rangeOf(want));
  });

  it('ends at the newest message when a newer answer reaches no further forward', () => {
    const span: Span = { messages: range(0, 50).map((id) => ({ id, ts: 1 })), start: 0, end: 50, total: 400 };
    const next = withNewer(span, { messages: range(0, 50).map((id) => ({ id, ts: 1 })), start: 0, total: 400 });
    expect(atNewest(next)).toBe(true);
    expect(newerEnd(next)).toBeNull();
  });
});

describe('a fresh newest page', () => {
  // The span holds [from, to) of a chat whose newest page is now [page, 1000).
  it.each([
    ['nothing held yet takes the page', 0, 0, false, 900, [900, 1000]],
    ['pinned at the bottom: joined, oldest pages beyond three go', 600, 990, true, 900, [700, 1000]],
    ['not pinned: joined whole, up to a page more', 620, 990, false, 900, [620, 1000]],
    ['not pinned and more than a page over: left where it is', 590, 990, false, 900, [590, 990]],
    ['further back: left where it is', 300, 600, false, 900, [300, 600]],
    ['the page reaches back over the span: the page', 950, 990, false, 900, [900, 1000]],
  ] as const)('%s', (_name, from, to, pinned, pageStart, want) => {
    const s = store(1000);
    const span: Span = from === to ? EMPTY_SPAN
      : { messages: s.all.slice(from, to), start: from, end: to, total: to };
    const next = withNewest(span, s.page(null), pinned);
    expect(pageStart).toBe(s.page(null).start);
    expect([next.start, next.end]).toEqual(want);
    expect(ids(next)).toEqual(rangeOf(want));
    expect(next.total).toBe(1000);
  });
});

describe('jumping to a replied message', () => {
  it.each([
    ['held already', 1000, 'm950', true, 0],
    ['found after a few pages', 1000, 'm120', true, 8],
    ['missing after 20 pages', 5000, 'gone', false, MAX_JUMP_PAGES],
    ['missing at the start', 250, 'gone', false, 2],
  ])('%s', async (_name, total, id, found, requests) => {
    const s = store(total);
    const span = spanOf(s.page(null));
    const got = await reachBack(span, id, s.fetch);
    expect(got !== null).toBe(found);
    if (got) expect(ids(got)).toContain(id);
    expect(s.asked.length).toBe(requests);
  });
});

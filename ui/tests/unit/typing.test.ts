import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Typists, typingText } from '$lib/chat/typing';

describe('typists', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('drops a typing "on" without an "off" after 10 s', () => {
    const seen: string[][] = [];
    const t = new Typists((l) => seen.push(l));
    t.typing('kat', true);
    vi.advanceTimersByTime(9_999);
    expect(t.list).toEqual(['kat']);
    vi.advanceTimersByTime(1);
    expect(t.list).toEqual([]);
    expect(seen).toEqual([['kat'], []]);
  });

  it('restarts the 10 s on a renewed "on", keeping the order', () => {
    const t = new Typists(() => {});
    t.typing('kat', true);
    t.typing('bo', true);
    vi.advanceTimersByTime(8_000);
    t.typing('kat', true);
    vi.advanceTimersByTime(2_000);
    expect(t.list).toEqual(['kat']);
    vi.advanceTimersByTime(8_000);
    expect(t.list).toEqual([]);
  });

  it.each([
    ['an "off"', (t: Typists) => t.typing('kat', false)],
    ['a message from them', (t: Typists) => t.message('kat')],
  ])('ends at once on %s, and the old timer does nothing later', (_n, end) => {
    const seen: string[][] = [];
    const t = new Typists((l) => seen.push(l));
    t.typing('kat', true);
    end(t);
    expect(t.list).toEqual([]);
    vi.advanceTimersByTime(20_000);
    expect(seen).toEqual([['kat'], []]);
  });
});

describe('typing text', () => {
  it.each([
    [['kat.x'], true, 'Kat is typing'],
    [['kat.x'], false, '@kat.x is typing'],
    [['kat.x', 'bo.y'], false, '@kat.x, @bo.y are typing'],
    [[], true, ''],
  ])('%j direct=%s', (who, direct, want) => {
    expect(typingText(who, direct, 'Kat')).toBe(want);
  });
});

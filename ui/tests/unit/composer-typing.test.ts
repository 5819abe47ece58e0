import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TypingNotice } from '$lib/composer/typing';

describe('TypingNotice', () => {
  let sent: boolean[];
  let notice: TypingNotice;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
    sent = [];
    notice = new TypingNotice((on) => sent.push(on));
  });
  afterEach(() => vi.useRealTimers());

  it('sends one "on" for a word typed quickly and one "off" 7 s after the last key', () => {
    for (const text of ['h', 'he', 'hel', 'hell', 'hello']) {
      notice.input(text);
      vi.advanceTimersByTime(150);
    }
    expect(sent).toEqual([true]);
    vi.advanceTimersByTime(7_000 - 150 - 1);
    expect(sent).toEqual([true]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([true, false]);
    vi.advanceTimersByTime(60_000);
    expect(sent).toEqual([true, false]);
  });

  it('repeats "on" only after more than a second', () => {
    notice.input('a');
    vi.advanceTimersByTime(1_000);
    notice.input('ab');
    expect(sent).toEqual([true]);
    vi.advanceTimersByTime(1);
    notice.input('abc');
    expect(sent).toEqual([true, true]);
  });

  it.each([[''], ['   '], ['\n\t']])('a blank text %j sends nothing, and no "off" follows', (text) => {
    notice.input(text);
    vi.advanceTimersByTime(10_000);
    notice.stop();
    expect(sent).toEqual([]);
  });

  it('stopping early sends "off" once and cancels the timer', () => {
    notice.input('hi');
    notice.stop();
    notice.stop();
    vi.advanceTimersByTime(10_000);
    expect(sent).toEqual([true, false]);
    notice.input('again');
    expect(sent).toEqual([true, false, true]);
  });

  it('a blank text after typing keeps the notice until the timer ends it', () => {
    notice.input('hi');
    vi.advanceTimersByTime(3_000);
    notice.input('');
    vi.advanceTimersByTime(6_999);
    expect(sent).toEqual([true]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([true, false]);
  });
});

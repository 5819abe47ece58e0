import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({
  drafts: vi.fn<() => Promise<unknown>>(),
  setDraft: vi.fn<(a: { chat: string; text: string }) => Promise<unknown>>(),
}));
vi.mock('$lib/native', () => ({ api: native, errorText: (e: unknown) => String(e) }));

import { changeDraft, draftFor, loadDrafts, resetDrafts } from '$lib/composer/drafts.svelte';

describe('drafts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetDrafts();
    native.drafts.mockReset();
    native.setDraft.mockReset();
    native.setDraft.mockResolvedValue(null);
  });
  afterEach(() => vi.useRealTimers());

  it('writes 600 ms after the last change, only the newest text', () => {
    changeDraft('c1', 'h');
    vi.advanceTimersByTime(400);
    changeDraft('c1', 'hi');
    vi.advanceTimersByTime(599);
    expect(native.setDraft).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(native.setDraft.mock.calls).toEqual([[{ chat: 'c1', text: 'hi' }]]);
    expect(draftFor('c1')).toBe('hi');
  });

  it('clearing the text removes the entry and writes the empty draft at once', () => {
    changeDraft('c1', 'hi');
    changeDraft('c1', '');
    expect(native.setDraft.mock.calls).toEqual([[{ chat: 'c1', text: '' }]]);
    vi.advanceTimersByTime(5_000);
    expect(native.setDraft).toHaveBeenCalledTimes(1);
    expect(draftFor('c1')).toBe('');
  });

  it('an unchanged text writes nothing', () => {
    changeDraft('c1', '');
    vi.advanceTimersByTime(1_000);
    expect(native.setDraft).not.toHaveBeenCalled();
  });

  it('keeps a timer per chat', () => {
    changeDraft('a', 'one');
    vi.advanceTimersByTime(300);
    changeDraft('b', 'two');
    vi.advanceTimersByTime(300);
    expect(native.setDraft.mock.calls).toEqual([[{ chat: 'a', text: 'one' }]]);
    vi.advanceTimersByTime(300);
    expect(native.setDraft.mock.calls).toEqual([[{ chat: 'a', text: 'one' }], [{ chat: 'b', text: 'two' }]]);
  });

  it('a failed write is ignored', async () => {
    native.setDraft.mockRejectedValue(new Error('disk full'));
    changeDraft('c1', 'hi');
    vi.advanceTimersByTime(600);
    await vi.advanceTimersByTimeAsync(0);
    expect(draftFor('c1')).toBe('hi');
  });

  it('fills the table once, and what the page changed wins', async () => {
    changeDraft('typed', 'newer');
    changeDraft('cleared', 'x');
    changeDraft('cleared', '');
    native.drafts.mockResolvedValue({ typed: 'older', cleared: 'old', other: 'kept', bad: 5 });
    await Promise.all([loadDrafts(), loadDrafts()]);
    await loadDrafts();
    expect(native.drafts).toHaveBeenCalledTimes(1);
    expect(draftFor('typed')).toBe('newer');
    expect(draftFor('cleared')).toBe('');
    expect(draftFor('other')).toBe('kept');
    expect(draftFor('bad')).toBe('');
  });

  it('a failed read may be tried again', async () => {
    native.drafts.mockRejectedValueOnce(new Error('locked')).mockResolvedValueOnce({ c: 'later' });
    await loadDrafts();
    expect(draftFor('c')).toBe('');
    await loadDrafts();
    expect(draftFor('c')).toBe('later');
  });
});

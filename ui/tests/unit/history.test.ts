import { beforeEach, describe, expect, it } from 'vitest';
import { cached, checkPage, loadUntil, newestPage, olderPage, prefetch, resetHistory } from '$lib/chat/history';
import type { Chat, Message } from '$lib/types';

// A chat of `total` messages m0..m{total-1}; a page ends before `end` (the newest when null).
function store(total: number) {
  const all: Message[] = Array.from({ length: total }, (_, i) => ({ id: `m${i}`, ts: 1000 + i, body: `${i}` }));
  const asked: { chat: string; end: number | null }[] = [];
  const fetch = async (chat: string, end: number | null) => {
    asked.push({ chat, end });
    const stop = end ?? all.length;
    const start = Math.max(0, stop - 100);
    return { messages: all.slice(start, stop), start, total: all.length };
  };
  return { all, asked, fetch };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

const ids = (ms: Message[]) => ms.map((m) => m.id);

describe('newest page', () => {
  it('keeps older history loaded before when the new page overlaps it', async () => {
    const s = store(250);
    resetHistory(s.fetch);
    await newestPage('c');
    await olderPage('c');
    expect(cached('c')!.start).toBe(50);
    // Three messages arrive; the newest page now starts at 53.
    s.all.push({ id: 'm250', ts: 2000 }, { id: 'm251', ts: 2001 }, { id: 'm252', ts: 2002 });
    const page = await newestPage('c');
    expect(page.start).toBe(50);
    expect(page.messages.length).toBe(203);
    expect(ids(page.messages).slice(0, 2)).toEqual(['m50', 'm51']);
    expect(new Set(ids(page.messages)).size).toBe(203);
  });

  it('drops cached history that no longer joins the new page', async () => {
    const s = store(150);
    resetHistory(s.fetch);
    await newestPage('c');
    for (let i = 0; i < 200; i++) s.all.push({ id: `x${i}`, ts: 3000 + i });
    const page = await newestPage('c');
    expect(page.start).toBe(250);
    expect(page.messages[0].id).toBe('x100');
  });

  it('shares one request between callers', async () => {
    const d = deferred<unknown>();
    let n = 0;
    resetHistory(() => { n++; return d.promise; });
    const a = newestPage('c');
    const b = newestPage('c');
    d.resolve({ messages: [{ id: 'a', ts: 1 }], start: 0, total: 1 });
    expect(await a).toBe(await b);
    expect(n).toBe(1);
  });

  it('asks again, after the answer, for a caller that came once the request was sent', async () => {
    const { all, asked, fetch } = store(3);
    const first = deferred<void>();
    let sent = 0;
    resetHistory(async (chat, end) => {
      sent++;
      if (sent === 1) await first.promise;
      return fetch(chat, end);
    });
    const a = newestPage('c');
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toBe(1);
    // A message arrives while the first request is out; the second caller must see it.
    all.push({ id: 'm3', ts: 2000, body: 'new' });
    const b = newestPage('c');
    const c = newestPage('c');
    await Promise.resolve();
    expect(sent).toBe(1); // never two at once
    first.resolve();
    expect(ids((await b).messages)).toContain('m3');
    expect(await c).toBe(await b);
    expect(asked).toHaveLength(2);
    await a;
  });

  it('lets a failure through and asks again next time', async () => {
    let fail = true;
    resetHistory(async () => {
      if (fail) throw new Error('offline');
      return { messages: [], start: 0, total: 0 };
    });
    await expect(newestPage('c')).rejects.toThrow('offline');
    expect(cached('c')).toBeNull();
    fail = false;
    await expect(newestPage('c')).resolves.toEqual({ messages: [], start: 0, total: 0 });
  });
});

describe('older page', () => {
  beforeEach(() => resetHistory(store(0).fetch));

  it('asks for the page that ends at the cached start and skips messages it has', async () => {
    const s = store(250);
    resetHistory(s.fetch);
    await newestPage('c');
    const page = await olderPage('c');
    expect(s.asked.at(-1)).toEqual({ chat: 'c', end: 150 });
    expect(page.start).toBe(50);
    expect(ids(page.messages).slice(0, 1)).toEqual(['m50']);
    expect(page.messages.length).toBe(200);
  });

  it('fetches nothing once the start is reached', async () => {
    const s = store(30);
    resetHistory(s.fetch);
    await newestPage('c');
    await olderPage('c');
    expect(s.asked.length).toBe(1);
  });

  it('waits for a newest page in flight instead of sending a second request beside it', async () => {
    const d = deferred<unknown>();
    const asked: (number | null)[] = [];
    resetHistory((_c, end) => {
      asked.push(end);
      return end === null ? d.promise : Promise.resolve({ messages: [{ id: 'old', ts: 1 }], start: 0, total: 3 });
    });
    const newest = newestPage('c');
    const older = olderPage('c');
    await Promise.resolve();
    expect(asked).toEqual([null]);
    d.resolve({ messages: [{ id: 'a', ts: 2 }, { id: 'b', ts: 3 }], start: 1, total: 3 });
    await newest;
    expect(ids((await older).messages)).toEqual(['old', 'a', 'b']);
  });

  it('ends at an answer that reaches no further back, rather than asking forever', async () => {
    resetHistory(async () => ({ messages: [{ id: 'a', ts: 1 }], start: 5, total: 6 }));
    await newestPage('c');
    expect((await olderPage('c')).start).toBe(0);
  });
});

describe('jumping to a replied message', () => {
  it.each([
    ['found after a few pages', 1000, 'm120', true, 9],
    ['missing after 20 pages', 5000, 'gone', false, 21],
    ['missing at the start', 250, 'gone', false, 3],
  ])('%s', async (_name, total, id, found, requests) => {
    const s = store(total);
    resetHistory(s.fetch);
    await newestPage('c');
    expect(await loadUntil('c', id)).toBe(found);
    expect(s.asked.length).toBe(requests);
  });
});

describe('prefetch', () => {
  it('loads the uncached chats two at a time and lets failures go', async () => {
    let running = 0;
    let most = 0;
    const asked: string[] = [];
    resetHistory(async (chat) => {
      asked.push(chat);
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 0));
      running--;
      if (chat === 'bad') throw new Error('no');
      return { messages: [], start: 0, total: 0 };
    });
    await newestPage('seen');
    asked.length = 0;
    await prefetch(['a', 'bad', 'seen', 'c', 'd', 'a'].map((chat) => ({ chat }) as Chat));
    expect(most).toBe(2);
    expect(asked).toEqual(['a', 'bad', 'c', 'd']);
    expect(cached('bad')).toBeNull();
    expect(cached('d')).not.toBeNull();
  });
});

describe('checking answers', () => {
  it.each([
    ['not an object', null, null],
    ['messages missing', { start: 0, total: 0 }, { messages: [], start: 0, total: 0 }],
    ['bad start and entries', { messages: [{ ts: 1 }, null, { ts: 'x' }], start: -3, total: 'n' },
      { messages: [{ ts: 1 }], start: 0, total: 1 }],
  ])('%s', (_n, input, want) => {
    if (want === null) expect(() => checkPage(input)).toThrow();
    else expect(checkPage(input)).toEqual(want);
  });
});

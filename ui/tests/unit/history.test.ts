import { describe, expect, it } from 'vitest';
import {
  CACHE_KEEP, cached, checkPage, newestPage, pageEnding, prefetch, readAt, resetHistory,
} from '$lib/chat/history';
import { enqueue, outboxEntries, pageShown, settled } from '$lib/composer/outbox.svelte';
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
  it('keeps the messages cached before when the new page overlaps them', async () => {
    const s = store(250);
    resetHistory(s.fetch);
    await newestPage('c');
    expect(cached('c')!.start).toBe(150);
    // Three messages arrive; the newest page now starts at 153.
    s.all.push({ id: 'm250', ts: 2000 }, { id: 'm251', ts: 2001 }, { id: 'm252', ts: 2002 });
    const page = await newestPage('c');
    expect(page.start).toBe(150);
    expect(page.messages.length).toBe(103);
    expect(ids(page.messages).slice(0, 2)).toEqual(['m150', 'm151']);
    expect(new Set(ids(page.messages)).size).toBe(103);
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

// The outbox lets a message the core took go once the view shows a page that holds it: one
// whose answer came after the taking. Which request went out first doesn't tell, since the
// core may run a read queued behind the send after it.
describe('pages and the outbox', () => {
  it.each([
    ['answered after the core took the message: it goes', true, []],
    ['answered before: it stays until the next page', false, ['hi']],
  ])('a newest page %s', async (_n, takenFirst, want) => {
    const chat = `outbox-${takenFirst}`;
    const answer = deferred<unknown>();
    resetHistory(() => answer.promise);
    const reading = newestPage(chat);
    const send = deferred<void>();
    enqueue(chat, { text: 'hi', send: () => send.promise });
    const page = { messages: [{ id: 'a', ts: 1 }], start: 0, total: 1 };
    if (takenFirst) {
      send.resolve();
      await settled();
      answer.resolve(page);
    } else {
      answer.resolve(page);
      await reading;
      send.resolve();
      await settled();
    }
    const shown = await reading;
    pageShown(chat, readAt(shown));
    expect(outboxEntries(chat).map((e) => e.text)).toEqual(want);
    // Straight after, the cached page is what a view opening the chat shows.
    resetHistory(async () => page);
    const next = await newestPage(chat);
    expect(readAt(cached(chat)!)).toBeGreaterThan(readAt(shown));
    pageShown(chat, readAt(next));
    expect(outboxEntries(chat)).toEqual([]);
  });

  it('an earlier page says nothing of the outbox', async () => {
    resetHistory(store(250).fetch);
    expect(readAt(await pageEnding('c', 150))).toBe(0);
    expect(readAt(await newestPage('c'))).toBeGreaterThan(0);
  });
});

describe('earlier pages', () => {
  it('asks for the page that ends at the given position and leaves the cache alone', async () => {
    const s = store(250);
    resetHistory(s.fetch);
    const newest = await newestPage('c');
    const page = await pageEnding('c', 150);
    expect(s.asked.at(-1)).toEqual({ chat: 'c', end: 150 });
    expect(page.start).toBe(50);
    expect(ids(page.messages)).toEqual(ids(s.all.slice(50, 150)));
    expect(cached('c')).toBe(newest);
  });

  it('waits for a newest page in flight instead of sending a second request beside it', async () => {
    const d = deferred<unknown>();
    const asked: (number | null)[] = [];
    resetHistory((_c, end) => {
      asked.push(end);
      return end === null ? d.promise : Promise.resolve({ messages: [{ id: 'old', ts: 1 }], start: 0, total: 3 });
    });
    const newest = newestPage('c');
    const older = pageEnding('c', 1);
    await Promise.resolve();
    expect(asked).toEqual([null]);
    d.resolve({ messages: [{ id: 'a', ts: 2 }, { id: 'b', ts: 3 }], start: 1, total: 3 });
    await newest;
    expect(ids((await older).messages)).toEqual(['old']);
    expect(asked).toEqual([null, 1]);
  });

  it('shares a request only with callers asking for the same page', async () => {
    const s = store(500);
    resetHistory(s.fetch);
    const [a, b, c] = [pageEnding('c', 300), pageEnding('c', 300), pageEnding('c', 200)];
    expect(await a).toBe(await b);
    expect((await c).start).toBe(100);
    expect(s.asked.map((x) => x.end)).toEqual([300, 200]);
  });
});

describe('cache size', () => {
  it('keeps only the newest messages however many arrive while the app runs', async () => {
    const s = store(100);
    resetHistory(s.fetch);
    await newestPage('c');
    for (let round = 0; round < 10; round++) {
      for (let i = 0; i < 50; i++) s.all.push({ id: `x${round}-${i}`, ts: 5000 + round * 50 + i });
      await newestPage('c');
    }
    const page = cached('c')!;
    expect(page.messages.length).toBe(CACHE_KEEP);
    expect(page.start).toBe(s.all.length - CACHE_KEEP);
    expect(ids(page.messages)).toEqual(ids(s.all.slice(-CACHE_KEEP)));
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

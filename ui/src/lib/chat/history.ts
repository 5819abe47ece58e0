// The page-wide history cache: for each chat the newest page as last answered, so a chat opens
// at once with what was seen before while the newest page loads behind it. Pages further back
// are the open view's own (span.ts): they are fetched here but not kept. Only one history
// request per chat is in flight; a caller shares a request for the same page that hasn't been
// sent yet, and one that comes after it was sent gets a fresh one.
import { readStamp } from '$lib/composer/outbox.svelte';
import { preloadPictures } from '$lib/files/cache';
import { api } from '$lib/native';
import type { Chat, HistoryPage, Message } from '$lib/types';

export const PAGE_SIZE = 100;
/** The cache keeps at most this many of a chat's newest messages. */
export const CACHE_KEEP = 3 * PAGE_SIZE;

type Fetch = (chat: string, end: number | null) => Promise<unknown>;

let fetchPage: Fetch = (chat, end) => api.historyPage({ chat, end, limit: PAGE_SIZE });

const pages = new Map<string, HistoryPage>();
// When each newest page's answer arrived, on the outbox's clock (readAt).
const reads = new WeakMap<HistoryPage, number>();
// A request is named by the page it asks for: "newest", or the end of an earlier page.
interface InFlight { kind: string; started: boolean; done: Promise<HistoryPage> }
const inFlight = new Map<string, InFlight>();

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null;
}

/** An answer as the page can trust it: messages that are objects with a time, a sane start. */
export function checkPage(v: unknown): HistoryPage {
  if (!v || typeof v !== 'object') throw new Error('the history answer is not a page');
  const o = v as Record<string, unknown>;
  const messages = (Array.isArray(o.messages) ? o.messages : []).filter(
    (m): m is Message => !!m && typeof m === 'object' && typeof (m as Message).ts === 'number' &&
      Number.isFinite((m as Message).ts));
  const start = count(o.start) ?? 0;
  const total = Math.max(count(o.total) ?? 0, start + messages.length);
  return { messages, start, total };
}

/** The cached page of a chat, or null when none was loaded yet. */
export function cached(chat: string): HistoryPage | null {
  return pages.get(chat) ?? null;
}

/** Runs `job` as the chat's one request, after any other request of it that is running. */
function single(chat: string, kind: string, job: () => Promise<HistoryPage>): Promise<HistoryPage> {
  const running = inFlight.get(chat);
  // Callers share a request that hasn't gone out yet. A newest page that is already on its
  // way may have been read before the change this caller wants to see (a message just sent),
  // so the caller waits for it and asks again rather than taking its answer.
  if (running?.kind === kind && (kind !== 'newest' || !running.started)) return running.done;
  const before = running ? running.done.catch(() => undefined) : Promise.resolve();
  const entry: InFlight = { kind, started: false, done: Promise.resolve() as unknown as Promise<HistoryPage> };
  entry.done = before.then(() => {
    entry.started = true;
    return job();
  });
  inFlight.set(chat, entry);
  const clear = () => { if (inFlight.get(chat) === entry) inFlight.delete(chat); };
  entry.done.then(clear, clear);
  return entry.done;
}

/** Loads the newest page; older messages already cached in front of it are kept. */
export function newestPage(chat: string): Promise<HistoryPage> {
  return single(chat, 'newest', () => loadNewest(chat));
}

async function loadNewest(chat: string): Promise<HistoryPage> {
  const fresh = checkPage(await fetchPage(chat, null));
  const read = readStamp();
  const old = pages.get(chat);
  let page = fresh;
  if (old && old.start < fresh.start && old.start + old.messages.length >= fresh.start) {
    // Messages arriving while the app runs would grow the cached page, and the cost of each
    // reload with it, without end: its oldest go.
    const head = fresh.start - old.start;
    const cut = Math.max(0, Math.min(head, head + fresh.messages.length - CACHE_KEEP));
    page = {
      messages: old.messages.slice(cut, head).concat(fresh.messages),
      start: old.start + cut,
      total: fresh.total,
    };
  }
  pages.set(chat, page);
  reads.set(page, read);
  return page;
}

/** When the answer of a newest page arrived, for the outbox (pageShown); 0 for any other page. */
export function readAt(page: HistoryPage): number {
  return reads.get(page) ?? 0;
}

/**
 * The page of up to 100 messages that ends before position `end`, checked but not cached; it
 * waits for any other request of the chat, a newest page included.
 */
export function pageEnding(chat: string, end: number): Promise<HistoryPage> {
  return single(chat, `end:${end}`, async () => checkPage(await fetchPage(chat, end)));
}

/**
 * Loads the newest page of each chat not cached yet, two at a time, then the small pictures of
 * the first 8 chats' last messages into the file cache; failures are let go.
 */
export async function prefetch(chats: Chat[]): Promise<void> {
  const todo = chats.map((c) => c.chat).filter((k, i, all) =>
    typeof k === 'string' && all.indexOf(k) === i && !pages.has(k) && !inFlight.has(k));
  let next = 0;
  const worker = async () => {
    while (next < todo.length) {
      const chat = todo[next++];
      if (pages.has(chat)) continue;
      await newestPage(chat).catch(() => undefined);
    }
  };
  await Promise.all([worker(), worker()]);
  for (const c of chats.slice(0, 8)) {
    const page = typeof c.chat === 'string' ? pages.get(c.chat) : undefined;
    if (page) await preloadPictures(c.chat, page.messages);
  }
}

/** Forgets every cached page, as after a restore brought back messages the pages lack. */
export function forgetHistory(): void {
  pages.clear();
  inFlight.clear();
}

/** For tests: another source of pages, and an empty cache. */
export function resetHistory(source?: Fetch): void {
  forgetHistory();
  if (source) fetchPage = source;
}

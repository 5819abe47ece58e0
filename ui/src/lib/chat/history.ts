// The page-wide history cache: for each chat the newest page as last answered, grown at the
// front by older pages, so a chat opens at once with what was seen before while the newest
// page loads behind it. Only one history request per chat is in flight; a caller shares a
// request that hasn't been sent yet, and one that comes after it was sent gets a fresh one.
import { api } from '$lib/native';
import type { Chat, HistoryPage, Message } from '$lib/types';

export const PAGE_SIZE = 100;

type Fetch = (chat: string, end: number | null) => Promise<unknown>;

let fetchPage: Fetch = (chat, end) => api.historyPage({ chat, end, limit: PAGE_SIZE });

const pages = new Map<string, HistoryPage>();
interface InFlight { kind: 'newest' | 'older'; started: boolean; done: Promise<HistoryPage> }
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
function single(chat: string, kind: 'newest' | 'older', job: () => Promise<HistoryPage>): Promise<HistoryPage> {
  const running = inFlight.get(chat);
  // Callers share a request that hasn't gone out yet. A newest page that is already on its
  // way may have been read before the change this caller wants to see (a message just sent),
  // so the caller waits for it and asks again rather than taking its answer.
  if (running?.kind === kind && (kind === 'older' || !running.started)) return running.done;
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
  const old = pages.get(chat);
  let page = fresh;
  if (old && old.start < fresh.start && old.start + old.messages.length >= fresh.start) {
    page = {
      messages: old.messages.slice(0, fresh.start - old.start).concat(fresh.messages),
      start: old.start,
      total: fresh.total,
    };
  }
  pages.set(chat, page);
  return page;
}

/** Puts the page before the cached one in front of it; nothing is fetched at the start. */
export function olderPage(chat: string): Promise<HistoryPage> {
  return single(chat, 'older', async () => {
    const old = pages.get(chat);
    if (!old) return loadNewest(chat);
    if (old.start === 0) return old;
    const got = checkPage(await fetchPage(chat, old.start));
    const now = pages.get(chat) ?? old;
    const have = new Set(now.messages.map((m) => m.id).filter((id) => id !== undefined));
    const front = got.messages.filter((m) => m.id === undefined || !have.has(m.id));
    // An answer that reaches no further back would be asked for again and again: take it as
    // the start of what this device holds.
    const start = got.start < now.start ? got.start : 0;
    const page = { messages: front.concat(now.messages), start, total: Math.max(now.total, got.total) };
    pages.set(chat, page);
    return page;
  });
}

export const MAX_JUMP_PAGES = 20;

/**
 * Loads older pages until the message `id` is cached, at most 20 times or until the start;
 * says whether it was found. Failures reject.
 */
export async function loadUntil(chat: string, id: string): Promise<boolean> {
  const has = () => !!pages.get(chat)?.messages.some((m) => m.id === id);
  for (let i = 0; i < MAX_JUMP_PAGES && !has(); i++) {
    const page = pages.get(chat);
    if (!page || page.start === 0) break;
    await olderPage(chat);
  }
  return has();
}

/** Loads the newest page of each chat not cached yet, two at a time; failures are let go. */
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
}

/** For tests: another source of pages, and an empty cache. */
export function resetHistory(source?: Fetch): void {
  pages.clear();
  inFlight.clear();
  if (source) fetchPage = source;
}

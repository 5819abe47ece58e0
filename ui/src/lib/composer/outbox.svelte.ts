// Messages on their way to the core. Every send of the page goes through one chain, one at a
// time in the order written, so they reach the native side in order even when one takes long
// (encryption, uploads). Each entry shows at once; a failed one stays with its reason until
// it is tried again or removed, and the ones behind it still go.
//
// Once `send` answers, the core has the message, with its own sending state, in the chat's
// history. The entry still shows until the view shows a history page read after that, and
// goes in the same change, so the message moves from here into the list without showing twice
// or not at all. Reads and takings are ordered by one clock: a page whose answer came after
// the core took a message holds it.
import { errorText } from '$lib/native';

export type OutboxState = 'sending' | 'failed';

export interface OutboxEntry {
  key: number;
  chat: string;
  text: string;
  files: string[];
  reply: string | null;
  state: OutboxState;
  why: string;
  /** When the core took it, on the clock of `readStamp`; 0 while it hasn't. */
  taken: number;
}

export interface NewEntry {
  text: string;
  files?: string[];
  reply?: string | null;
  send: () => Promise<unknown>;
}

const boxes: Record<string, OutboxEntry[]> = $state({});
const operations = new Map<number, () => Promise<unknown>>();
const sentListeners = new Map<string, Set<() => void>>();
let nextKey = 1;
let chain: Promise<void> = Promise.resolve();
let clock = 0;

/** The chat's entries in the order written (reactive). */
export function outboxEntries(chat: string): OutboxEntry[] {
  return boxes[chat] ?? [];
}

/** Called after each message of the chat that the core took, while the listener is registered. */
export function onSent(chat: string, listener: () => void): () => void {
  let set = sentListeners.get(chat);
  if (!set) sentListeners.set(chat, (set = new Set()));
  set.add(listener);
  return () => {
    set.delete(listener);
    if (set.size === 0 && sentListeners.get(chat) === set) sentListeners.delete(chat);
  };
}

function find(chat: string, key: number): OutboxEntry | undefined {
  return boxes[chat]?.find((e) => e.key === key);
}

function drop(chat: string, key: number): void {
  const list = boxes[chat];
  if (!list) return;
  const at = list.findIndex((e) => e.key === key);
  if (at >= 0) list.splice(at, 1);
  if (list.length === 0) delete boxes[chat];
  if (!find(chat, key)) operations.delete(key);
}

function schedule(chat: string, key: number): void {
  chain = chain.then(async () => {
    const entry = find(chat, key);
    const operation = operations.get(key);
    if (!entry || !operation) return; // removed while waiting
    entry.state = 'sending';
    entry.why = '';
    try {
      await operation();
    } catch (e) {
      const still = find(chat, key);
      if (still) {
        still.state = 'failed';
        still.why = errorText(e);
      }
      return;
    }
    operations.delete(key);
    const taken = find(chat, key);
    if (taken) taken.taken = ++clock;
    for (const listener of [...(sentListeners.get(chat) ?? [])]) {
      try {
        listener();
      } catch {
        // A view's reload failing is the view's business, not the chain's.
      }
    }
  });
}

/** Shows a new entry and puts it at the end of the chain. */
export function enqueue(chat: string, entry: NewEntry): OutboxEntry {
  const key = nextKey++;
  operations.set(key, entry.send);
  // Through the reactive record, not the plain list handed to it, so the page sees the change.
  if (!boxes[chat]) boxes[chat] = [];
  boxes[chat].push({
    key, chat, text: entry.text, files: [...(entry.files ?? [])], reply: entry.reply ?? null,
    state: 'sending', why: '', taken: 0,
  });
  schedule(chat, key);
  return find(chat, key)!;
}

/** "Retry": the same entry goes through the chain again. */
export function retry(entry: Pick<OutboxEntry, 'chat' | 'key'>): void {
  const current = find(entry.chat, entry.key);
  if (!current || current.state !== 'failed') return;
  current.state = 'sending';
  current.why = '';
  schedule(entry.chat, entry.key);
}

/** The connection is back: every failed entry of every chat goes through the chain again,
 *  once, in the order written. Entries still waiting or sending are left alone. */
export function retryFailed(): void {
  const failed = Object.values(boxes)
    .flat()
    .filter((e) => e.state === 'failed')
    .sort((a, b) => a.key - b.key);
  for (const entry of failed) retry(entry);
}

/** "Remove": a failed entry is dropped unsent. */
export function remove(entry: Pick<OutboxEntry, 'chat' | 'key'>): void {
  const current = find(entry.chat, entry.key);
  if (!current || current.state !== 'failed') return;
  drop(entry.chat, entry.key);
}

/** The time on the outbox's clock at which a history page's answer arrived. */
export function readStamp(): number {
  return ++clock;
}

/**
 * The view shows a page of the chat whose answer arrived at `read` (readStamp): the entries the
 * core had taken by then are in it, so they go now, in the same change.
 */
export function pageShown(chat: string, read: number): void {
  for (const entry of [...(boxes[chat] ?? [])]) {
    if (entry.taken > 0 && entry.taken < read) drop(chat, entry.key);
  }
}

/** Resolves once everything queued so far has had its turn; for tests. */
export function settled(): Promise<void> {
  return chain;
}

// Every list of updates reaches the screens through one set of handlers, whether the shell's
// pump pushed it as an event or the live stream's core answered it. Likewise the news that the
// connection is back, whether the pump's pass or the live stream proved it.
import { listen } from './native/events';
import type { UpdateObject } from './types';

const handlers = new Set<(updates: UpdateObject[]) => void>();

/** Adds the handler and listens to the pump's event; the returned function ends both. */
export function subscribeUpdates(handler: (updates: UpdateObject[]) => void): () => void {
  // A wrapper per subscription, so the same function subscribed twice is two subscriptions.
  const entry = (updates: UpdateObject[]) => handler(updates);
  handlers.add(entry);
  const unlisten = listen<unknown>('corvane://updates', (payload) => {
    const list = updateList(payload);
    if (list) entry(list);
  });
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    handlers.delete(entry);
    unlisten();
  };
}

/** Hands a list to every subscribed handler; one handler's failure doesn't starve the others. */
export function deliverUpdates(updates: UpdateObject[]): void {
  const list = updateList(updates);
  if (!list) return;
  for (const handler of [...handlers]) {
    try {
      handler(list);
    } catch (e) {
      console.error('corvane: update handler:', e);
    }
  }
}

// Lost from the pump's "corvane://offline" until the pump's pass works again
// ("corvane://online") or the live stream is open again, whichever comes first. Each time it
// comes back is told once, however many passes and streams prove it afterwards.
let lost = false;
const onlineHandlers = new Set<() => void>();

/** Calls the handler each time the connection comes back after the pump found it lost. */
export function subscribeOnline(handler: () => void): () => void {
  const entry = () => handler();
  onlineHandlers.add(entry);
  const ends = [
    listen<unknown>('corvane://offline', () => {
      lost = true;
    }),
    listen<unknown>('corvane://online', () => deliverOnline()),
  ];
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    onlineHandlers.delete(entry);
    for (const end of ends) end();
  };
}

/** The connection works (a pass or the stream); the handlers hear of it once per loss. */
export function deliverOnline(): void {
  if (!lost) return;
  lost = false;
  for (const handler of [...onlineHandlers]) {
    try {
      handler();
    } catch (e) {
      console.error('corvane: online handler:', e);
    }
  }
}

// Only objects with a text kind are updates; anything else from the wire is dropped.
function updateList(value: unknown): UpdateObject[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(
    (u): u is UpdateObject => !!u && typeof u === 'object' && typeof (u as { kind?: unknown }).kind === 'string',
  );
}

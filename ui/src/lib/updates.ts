// Every list of updates reaches the screens through one set of handlers, whether the shell's
// pump pushed it as an event or the live stream's core answered it.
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

// Only objects with a text kind are updates; anything else from the wire is dropped.
function updateList(value: unknown): UpdateObject[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(
    (u): u is UpdateObject => !!u && typeof u === 'object' && typeof (u as { kind?: unknown }).kind === 'string',
  );
}

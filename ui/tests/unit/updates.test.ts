import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deliverUpdates, subscribeUpdates } from '../../src/lib/updates';

let listeners: Map<string, Set<(m: { event: string; payload: unknown }) => void>>;
const emit = (payload: unknown) =>
  [...(listeners.get('corvane://updates') ?? [])].forEach((cb) => cb({ event: 'corvane://updates', payload }));

beforeEach(() => {
  listeners = new Map();
  (globalThis as any).window = {
    __corvane: {
      invoke: () => Promise.resolve(null),
      listen(event: string, cb: any) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(cb);
        return () => listeners.get(event)!.delete(cb);
      },
    },
  };
});
afterEach(() => delete (globalThis as any).window);

describe('update handler set', () => {
  it('gives a handler the same lists from the pump and from the stream', () => {
    const got: unknown[] = [];
    const end = subscribeUpdates((u) => got.push(u));
    emit([{ kind: 'message', chat: 'a' }]);
    deliverUpdates([{ kind: 'typing', chat: 'a' }]);
    expect(got).toEqual([[{ kind: 'message', chat: 'a' }], [{ kind: 'typing', chat: 'a' }]]);
    end();
  });

  it('ending removes the handler and the event listener', () => {
    const got: unknown[] = [];
    const end = subscribeUpdates((u) => got.push(u));
    const other = subscribeUpdates(() => {});
    end();
    end();
    emit([{ kind: 'message' }]);
    deliverUpdates([{ kind: 'sent' }]);
    expect(got).toEqual([]);
    expect(listeners.get('corvane://updates')!.size).toBe(1);
    other();
    expect(listeners.get('corvane://updates')!.size).toBe(0);
  });

  it('a throwing handler does not keep the list from the others', () => {
    const got: unknown[] = [];
    const a = subscribeUpdates(() => { throw new Error('boom'); });
    const b = subscribeUpdates((u) => got.push(u));
    const quiet = console.error;
    console.error = () => {};
    try {
      deliverUpdates([{ kind: 'note' }]);
    } finally {
      console.error = quiet;
    }
    expect(got).toEqual([[{ kind: 'note' }]]);
    a(); b();
  });

  it.each([
    ['not a list', { kind: 'message' }, null],
    ['null', null, null],
    ['entries without a kind are dropped', [{ kind: 'message' }, null, 3, { chat: 'x' }, { kind: 7 }], [{ kind: 'message' }]],
  ])('a pushed payload that is %s', (_label, payload, expected) => {
    const got: unknown[] = [];
    const end = subscribeUpdates((u) => got.push(u));
    emit(payload);
    expect(got).toEqual(expected === null ? [] : [expected]);
    end();
  });
});

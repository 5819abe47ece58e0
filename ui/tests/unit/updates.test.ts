import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deliverOnline, deliverUpdates, subscribeOnline, subscribeUpdates } from '../../src/lib/updates';

let listeners: Map<string, Set<(m: { event: string; payload: unknown }) => void>>;
const emit = (payload: unknown) =>
  [...(listeners.get('corvane://updates') ?? [])].forEach((cb) => cb({ event: 'corvane://updates', payload }));
const push = (event: string, payload: unknown = null) =>
  [...(listeners.get(event) ?? [])].forEach((cb) => cb({ event, payload }));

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

describe('back online', () => {
  // Signals in the order they reach the page: "offline" and "online" are the pump's events,
  // "stream" the live stream becoming open; `told` is how often the handler hears of it.
  it.each([
    ['online without a loss', ['online'], 0],
    ['a stream opening without a loss', ['stream', 'stream'], 0],
    ['a loss, then the pump passes', ['offline', 'online', 'online'], 1],
    ['a loss, then the stream, then the pump', ['offline', 'stream', 'online'], 1],
    ['a loss, then the pump, then the stream', ['offline', 'offline', 'online', 'stream'], 1],
    ['two losses', ['offline', 'online', 'offline', 'stream'], 2],
    ['a loss not yet over', ['online', 'offline'], 0],
  ])('%s', (_label, signals, told) => {
    deliverOnline(); // nothing lost left over from an earlier case
    let heard = 0;
    const end = subscribeOnline(() => heard++);
    for (const s of signals) {
      if (s === 'stream') deliverOnline();
      else push('corvane://' + s);
    }
    expect(heard).toBe(told);
    end();
  });

  it('every subscriber hears each recovery once; ending one stops its listeners', () => {
    deliverOnline();
    const heard: string[] = [];
    const a = subscribeOnline(() => heard.push('a'));
    const b = subscribeOnline(() => heard.push('b'));
    push('corvane://offline');
    push('corvane://online');
    expect(heard).toEqual(['a', 'b']);
    a();
    a();
    expect(listeners.get('corvane://online')!.size).toBe(1);
    push('corvane://offline');
    push('corvane://online');
    expect(heard).toEqual(['a', 'b', 'b']);
    b();
    expect(listeners.get('corvane://online')!.size).toBe(0);
    expect(listeners.get('corvane://offline')!.size).toBe(0);
  });
});

// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';

vi.mock('$lib/native', () => ({
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, ''),
}));

import {
  enqueue, onSent, outboxEntries, pageShown, readStamp, remove, retry, retryFailed, settled,
} from '$lib/composer/outbox.svelte';

// A send operation the test answers by hand.
function gate() {
  let resolve!: (v?: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

let chatNo = 0;
const newChat = () => `chat-${++chatNo}`;
// The view shows a history page of the chat read just now.
const freshPage = (chat: string) => pageShown(chat, readStamp());

describe('outbox', () => {
  it('sends one at a time in the order written', async () => {
    const chat = newChat();
    const order: string[] = [];
    const gates = [gate(), gate(), gate()];
    ['one', 'two', 'three'].forEach((text, i) =>
      enqueue(chat, { text, send: () => { order.push(text); return gates[i].promise; } }));
    await tick();
    expect(order).toEqual(['one']);
    expect(outboxEntries(chat).map((e) => [e.text, e.state])).toEqual(
      [['one', 'sending'], ['two', 'sending'], ['three', 'sending']]);
    gates[0].resolve();
    await tick();
    expect(order).toEqual(['one', 'two']);
    freshPage(chat);
    expect(outboxEntries(chat).map((e) => e.text)).toEqual(['two', 'three']);
    gates[1].resolve();
    gates[2].resolve();
    await settled();
    expect(order).toEqual(['one', 'two', 'three']);
    freshPage(chat);
    expect(outboxEntries(chat)).toEqual([]);
  });

  it('keeps a failed entry with its reason while the next still goes; Retry sends it again', async () => {
    const chat = newChat();
    const sent: string[] = [];
    let failFirst = true;
    enqueue(chat, {
      text: 'first', reply: 'a message', send: async () => {
        if (failFirst) throw new Error('Error: the server is unreachable');
        sent.push('first');
      },
    });
    enqueue(chat, { text: 'second', send: async () => { sent.push('second'); } });
    await settled();
    expect(sent).toEqual(['second']);
    const [failed] = outboxEntries(chat);
    expect(failed).toMatchObject({
      text: 'first', reply: 'a message', state: 'failed', why: 'the server is unreachable',
    });
    failFirst = false;
    retry(failed);
    expect(outboxEntries(chat)[0].state).toBe('sending');
    await settled();
    expect(sent).toEqual(['second', 'first']);
    freshPage(chat);
    expect(outboxEntries(chat)).toEqual([]);
  });

  it('Remove drops a failed entry unsent; a sending one stays', async () => {
    const chat = newChat();
    const slow = gate();
    enqueue(chat, { text: 'bad', send: () => Promise.reject(new Error('refused')) });
    enqueue(chat, { text: 'slow', send: () => slow.promise });
    await tick();
    const [bad, pending] = outboxEntries(chat);
    expect(bad.state).toBe('failed');
    remove(pending);
    remove(bad);
    expect(outboxEntries(chat).map((e) => e.text)).toEqual(['slow']);
    slow.resolve();
    await settled();
  });

  it('a retried entry waits behind the ones already queued', async () => {
    const chat = newChat();
    const order: string[] = [];
    let fail = true;
    enqueue(chat, { text: 'a', send: async () => { if (fail) throw new Error('x'); order.push('a'); } });
    await settled();
    const hold = gate();
    enqueue(chat, { text: 'b', send: async () => { await hold.promise; order.push('b'); } });
    fail = false;
    retry(outboxEntries(chat)[0]);
    retry(outboxEntries(chat)[0]); // a second click while it waits changes nothing
    hold.resolve();
    await settled();
    expect(order).toEqual(['b', 'a']);
  });

  it('tells the chat\'s listeners after each message that went out, not after failures', async () => {
    const chat = newChat();
    const other = newChat();
    const heard: string[] = [];
    const stop = onSent(chat, () => heard.push('chat'));
    onSent(other, () => heard.push('other'));
    enqueue(chat, { text: 'ok', send: async () => {} });
    enqueue(chat, { text: 'no', send: async () => { throw new Error('x'); } });
    await settled();
    expect(heard).toEqual(['chat']);
    stop();
    enqueue(chat, { text: 'ok again', send: async () => {} });
    await settled();
    expect(heard).toEqual(['chat']);
  });

  it('a listener that throws does not stop the chain', async () => {
    const chat = newChat();
    onSent(chat, () => { throw new Error('view gone'); });
    const sent: string[] = [];
    enqueue(chat, { text: '1', send: async () => { sent.push('1'); } });
    enqueue(chat, { text: '2', send: async () => { sent.push('2'); } });
    await settled();
    expect(sent).toEqual(['1', '2']);
  });

  it('back online, every failed entry is sent again once, in the order written; none twice', async () => {
    const first = newChat();
    const second = newChat();
    const sent: string[] = [];
    let up = false;
    const message = (chat: string, text: string, send = async () => {
      if (!up) throw new Error('the server is unreachable');
      sent.push(text);
    }) => enqueue(chat, { text, send });
    message(first, 'a');
    message(second, 'b');
    message(first, 'c');
    await settled();
    expect([...outboxEntries(first), ...outboxEntries(second)].map((e) => e.state)).toEqual(
      ['failed', 'failed', 'failed']);

    // One still on its way when the connection comes back is not sent a second time.
    up = true;
    const slow = gate();
    message(second, 'd', async () => { await slow.promise; sent.push('d'); });
    await tick();
    retryFailed();
    retryFailed(); // a second signal while they wait changes nothing
    slow.resolve();
    await settled();
    expect(sent).toEqual(['d', 'a', 'b', 'c']);
    freshPage(first);
    freshPage(second);
    expect(outboxEntries(first)).toEqual([]);
    expect(outboxEntries(second)).toEqual([]);
  });

  it('an entry that fails again after a recovery waits for the next one', async () => {
    const chat = newChat();
    let tries = 0;
    enqueue(chat, { text: 'x', send: async () => { tries++; throw new Error('still down'); } });
    await settled();
    retryFailed();
    await settled();
    expect(tries).toBe(2);
    expect(outboxEntries(chat)[0]).toMatchObject({ state: 'failed', why: 'still down' });
    await settled();
    expect(tries).toBe(2);
    retryFailed();
    await settled();
    expect(tries).toBe(3);
    remove(outboxEntries(chat)[0]);
  });

  it('a taken entry still shows as sending until a page read after it is shown, then goes', async () => {
    const chat = newChat();
    const other = newChat();
    const before = readStamp(); // a page whose answer came while the send was out
    const slow = gate();
    enqueue(chat, { text: 'taken', send: async () => {} });
    enqueue(chat, { text: 'failed', send: async () => { throw new Error('no such chat'); } });
    enqueue(chat, { text: 'waiting', send: () => slow.promise });
    await tick();
    const texts = () => outboxEntries(chat).map((e) => [e.text, e.state]);
    expect(texts()).toEqual([['taken', 'sending'], ['failed', 'failed'], ['waiting', 'sending']]);

    // The core has it, but no page shown holds it yet: it stays, and Retry or Remove do nothing.
    const [taken] = outboxEntries(chat);
    expect(taken.taken).toBeGreaterThan(0);
    retry(taken);
    remove(taken);
    pageShown(chat, before);
    freshPage(other);
    expect(texts()).toEqual([['taken', 'sending'], ['failed', 'failed'], ['waiting', 'sending']]);

    // A page read after goes with it; the failed one and the one still out stay.
    freshPage(chat);
    expect(texts()).toEqual([['failed', 'failed'], ['waiting', 'sending']]);

    // Taken after that page was read, the next one waits for the page after.
    const read = readStamp();
    slow.resolve();
    await settled();
    pageShown(chat, read);
    expect(texts()).toEqual([['failed', 'failed'], ['waiting', 'sending']]);
    freshPage(chat);
    expect(texts()).toEqual([['failed', 'failed']]);
    remove(outboxEntries(chat)[0]);
    expect(outboxEntries(chat)).toEqual([]);
  });
});

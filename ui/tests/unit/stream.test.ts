import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createStream, SUBPROTOCOL, type SocketLike, type Stream } from '../../src/lib/stream';
import type { UpdateObject } from '../../src/lib/types';

// A socket the test plays the server for.
class FakeSocket implements SocketLike {
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: any[] = [];
  closedWith: (number | undefined)[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(public url: string, public protocol: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(JSON.parse(text));
  }
  close(code?: number) {
    this.closedWith.push(code);
    this.readyState = 3;
  }
  // the server's side
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }
  drop(code: number) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  frames(t: string) {
    return this.sent.filter((f) => f.t === t);
  }
}

const latest = () => FakeSocket.all[FakeSocket.all.length - 1];
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

let calls: { name: string; args: any }[];
let answers: Record<string, (args: any) => unknown>;
let delivered: UpdateObject[][];
let handlers: Set<(u: UpdateObject[]) => void>;
let online: Set<() => void>;
let backOnline: number;
let logged: unknown[][];
let stream: Stream;

function make() {
  stream = createStream({
    invoke: async (name, args) => {
      calls.push({ name, args });
      const fn = answers[name];
      return fn ? fn(args) : null;
    },
    WebSocket: FakeSocket,
    now: () => Date.now(),
    monotonic: () => Date.now(),
    subscribeUpdates: (h) => {
      handlers.add(h);
      return () => handlers.delete(h);
    },
    deliverUpdates: (u) => delivered.push(u),
    deliverOnline: () => backOnline++,
    onOnline: (fn) => {
      online.add(fn);
      return () => online.delete(fn);
    },
    log: (...a) => logged.push(a),
  });
}

const named = (name: string) => calls.filter((c) => c.name === name).map((c) => c.args);
const notes = () => named('diag_note').map((a) => a.text);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  FakeSocket.all = [];
  calls = [];
  delivered = [];
  handlers = new Set();
  online = new Set();
  backOnline = 0;
  logged = [];
  answers = {
    stream_info: () => ({ url: 'wss://home.example/client/v1/stream', token: 'tok', account: 'acc' }),
    call_view: () => ({ call: null }),
  };
  make();
});

afterEach(() => {
  vi.useRealTimers();
});

function setCall(on: boolean) {
  answers.call_view = () => ({ call: on ? { chat: 'g:1', reconnecting: [] } : null });
}

// Starts and brings the first socket to "ready".
async function openStream() {
  stream.start();
  await tick();
  const ws = latest();
  ws.open();
  ws.receive({ t: 'ready' });
  await tick();
  return ws;
}

describe('connecting', () => {
  it('opens the address of stream_info with the sub-protocol and authenticates first', async () => {
    stream.start();
    await tick();
    const ws = latest();
    expect(ws.url).toBe('wss://home.example/client/v1/stream');
    expect(ws.protocol).toBe(SUBPROTOCOL);
    expect(SUBPROTOCOL).toBe('quendary.v1');
    ws.open();
    expect(ws.sent).toEqual([{ t: 'auth', token: 'tok' }]);
    ws.receive({ t: 'ready' });
    await tick();
    expect(named('stream_state')).toEqual([{ open: true, account: 'acc' }]);
    expect(named('resume_presence')).toEqual([{ account: 'acc' }]);
    expect(stream.status()).toEqual({ open: true, since: 1_000_000, rtt: null });
    expect(ws.frames('ping')).toEqual([{ t: 'ping', n: 0 }]);
  });

  it.each([
    ['normal', false, 5_000],
    ['in a call', true, 2_000],
  ])('a failed stream_info is tried again later (%s)', async (_l, call, retry) => {
    setCall(call);
    stream.start();
    await tick();
    // the in-call flag is known from here on
    answers.stream_info = () => { throw new Error('offline'); };
    latest().drop(1006);
    await tick(1000);
    expect(named('stream_info')).toHaveLength(2);
    await tick(retry - 1);
    expect(named('stream_info')).toHaveLength(2);
    answers.stream_info = () => ({ url: 'wss://h/stream', token: 't', account: 'a' });
    await tick(1);
    expect(named('stream_info')).toHaveLength(3);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it.each([
    ['no url', { token: 't', account: 'a' }],
    ['an http address', { url: 'https://h/stream', token: 't', account: 'a' }],
    ['no token', { url: 'wss://h/stream', account: 'a' }],
    ['not an object', 'wss://h/stream'],
  ])('a stream_info answer with %s opens no socket and retries', async (_l, info) => {
    answers.stream_info = () => info;
    stream.start();
    await tick(5_000);
    expect(FakeSocket.all).toHaveLength(0);
    expect(named('stream_info')).toHaveLength(2);
  });

  it.each([
    ['normal', false, 30_000, 'stream: ended (1006, no answer or dropped)'],
    ['in a call', true, 10_000, 'stream: ended (1006, no answer or dropped) during a call'],
  ])('a server that never sends ready is dropped (%s)', async (_l, call, wait, note) => {
    setCall(call);
    stream.start();
    await tick();
    // the second connection is made knowing whether a call runs
    latest().drop(4000);
    await tick(1000);
    const ws = latest();
    expect(FakeSocket.all).toHaveLength(2);
    ws.open();
    await tick(wait - 1);
    expect(ws.closedWith).toEqual([]);
    expect(notes()).toHaveLength(1);
    await tick(1);
    expect(ws.closedWith).toHaveLength(1);
    expect(notes()[1]).toBe(note);
    expect(named('stream_state').at(-1)).toEqual({ open: false, account: 'acc' });
  });
});

describe('reconnecting', () => {
  // Measures the delay before each next socket after closing the current one with `code`.
  async function delays(codes: number[]) {
    const out: number[] = [];
    for (const code of codes) {
      const before = FakeSocket.all.length;
      latest().drop(code);
      let waited = 0;
      while (FakeSocket.all.length === before && waited < 120_000) {
        await tick(100);
        waited += 100;
      }
      out.push(waited);
    }
    return out;
  }

  it.each([
    ['normal', false, [1000, 2000, 4000, 8000]],
    ['in a call', true, [1000, 2000, 2000, 2000]],
  ])('consecutive closes back off (%s)', async (_l, call, expected) => {
    setCall(call);
    stream.start();
    await tick();
    expect(await delays([1001, 1006, 1011, 1006])).toEqual(expected);
  });

  it('the back-off stops doubling at 60 s', async () => {
    stream.start();
    await tick();
    expect(await delays([1006, 1006, 1006, 1006, 1006, 1006, 1006, 1006])).toEqual(
      [1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000]);
  });

  it('a ready resets the next delay to 1 s', async () => {
    stream.start();
    await tick();
    expect(await delays([1006, 1006, 1006])).toEqual([1000, 2000, 4000]);
    latest().open();
    latest().receive({ t: 'ready' });
    await tick();
    expect(await delays([1006])).toEqual([1000]);
  });

  it('each accepted token tells the page the server is reachable; opening alone does not', async () => {
    const ws = await openStream();
    expect(backOnline).toBe(1);
    ws.receive({ t: 'pong', n: 0 });
    ws.drop(1006);
    await tick(1000);
    latest().open();
    await tick();
    expect(backOnline).toBe(1);
    latest().receive({ t: 'ready' });
    await tick();
    expect(backOnline).toBe(2);
  });

  it('4403 ends reconnecting', async () => {
    const ws = await openStream();
    ws.drop(4403);
    await tick(600_000);
    expect(FakeSocket.all).toHaveLength(1);
    expect(named('stream_info')).toHaveLength(1);
    expect(notes()).toEqual(['stream: ended (4403)']);
    expect(named('stream_state').at(-1)).toEqual({ open: false, account: 'acc' });
  });

  it('4401 waits 60 s whatever the back-off, and still doubles it', async () => {
    stream.start();
    await tick();
    expect(await delays([1006, 4401, 1006])).toEqual([1000, 60000, 4000]);
  });

  it('4401 waits 60 s in a call too', async () => {
    setCall(true);
    stream.start();
    await tick();
    expect(await delays([4401])).toEqual([60000]);
  });

  it('nudge reconnects now with a fresh back-off', async () => {
    stream.start();
    await tick();
    await delays([1006, 1006, 1006]);
    latest().drop(1006); // next try would be 8 s away
    await tick(100);
    stream.nudge();
    await tick();
    expect(FakeSocket.all).toHaveLength(5);
    expect(await delays([1006])).toEqual([1000]);
  });

  it('the browser coming online nudges', async () => {
    stream.start();
    await tick();
    latest().drop(1006);
    [...online].forEach((fn) => fn());
    await tick();
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('events of a closed socket are stale', async () => {
    const old = await openStream();
    const onmessage = old.onmessage!;
    const onclose = old.onclose!;
    old.drop(1006);
    await tick(1000);
    const fresh = latest();
    expect(fresh).not.toBe(old);
    fresh.open();
    onclose({ code: 4403 });
    onmessage({ data: JSON.stringify({ t: 'ready' }) });
    onmessage({ data: JSON.stringify({ t: 'item', item: { c: 'x' } }) });
    await tick();
    expect(notes()).toEqual(['stream: ended (1006, no answer or dropped)']);
    expect(named('stream_items')).toEqual([]);
    expect(stream.status().open).toBe(false);
  });
});

describe('pings', () => {
  it('measures the round trip and pings again when idle', async () => {
    const ws = await openStream();
    await tick(40);
    ws.receive({ t: 'pong', n: 0 });
    expect(stream.status().rtt).toBe(40);
    // checked every second: 29 s is short of the idle time, 30 s is past it
    await tick(29_000 - 40);
    expect(ws.frames('ping')).toHaveLength(1);
    await tick(1000);
    expect(ws.frames('ping')).toEqual([{ t: 'ping', n: 0 }, { t: 'ping', n: 1 }]);
  });

  it.each([
    ['normal', false, 10_000],
    ['in a call', true, 5_000],
  ])('a ping without its pong drops the socket (%s)', async (_l, call, wait) => {
    setCall(call);
    const ws = await openStream();
    await tick(wait - 1);
    expect(ws.closedWith).toEqual([]);
    await tick(1);
    expect(ws.closedWith).toHaveLength(1);
    expect(notes()[0]).toMatch(/^stream: ended \(1006, no answer or dropped\)/);
    expect(stream.status()).toMatchObject({ open: false, rtt: null });
  });

  it('a pong for an older ping clears the outstanding ping but leaves rtt', async () => {
    const ws = await openStream();
    await tick(30);
    ws.receive({ t: 'pong', n: 0 });
    expect(stream.status().rtt).toBe(30);
    await tick(29_970);
    expect(ws.frames('ping').at(-1)).toEqual({ t: 'ping', n: 1 });
    await tick(5);
    ws.receive({ t: 'pong', n: 0 });
    expect(stream.status().rtt).toBe(30);
    // nothing is outstanding, so the pong timer doesn't drop the socket
    await tick(9_000);
    expect(ws.closedWith).toEqual([]);
    // and a nudge may ping at once
    stream.nudge();
    expect(ws.frames('ping').at(-1)).toEqual({ t: 'ping', n: 2 });
  });

  it('a nudge while a ping is outstanding sends nothing', async () => {
    const ws = await openStream();
    stream.nudge();
    stream.nudge();
    expect(ws.frames('ping')).toHaveLength(1);
  });

  it('ping numbers count on across connections', async () => {
    const ws = await openStream();
    ws.drop(1006);
    await tick(1000);
    const next = latest();
    next.open();
    next.receive({ t: 'ready' });
    expect(next.frames('ping')).toEqual([{ t: 'ping', n: 1 }]);
  });

  it('the idle ping comes sooner in a call', async () => {
    setCall(true);
    const ws = await openStream();
    ws.receive({ t: 'pong', n: 0 });
    await tick(4_000);
    expect(ws.frames('ping')).toHaveLength(1);
    await tick(1_000);
    expect(ws.frames('ping')).toHaveLength(2);
  });
});

describe('pushed frames', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((a, b) => { resolve = a; reject = b; });
    return { promise, resolve, reject };
  }

  it('items are applied one at a time, each ack after its item', async () => {
    const pending: ReturnType<typeof deferred<unknown>>[] = [];
    answers.stream_items = () => {
      const p = deferred<unknown>();
      pending.push(p);
      return p.promise;
    };
    const ws = await openStream();
    ws.receive({ t: 'item', item: { cursor: 'c1' } });
    ws.receive({ t: 'item', item: { cursor: 'c2' } });
    await tick();
    expect(named('stream_items')).toEqual([{ items: [{ cursor: 'c1' }], account: 'acc' }]);
    expect(ws.frames('ack')).toEqual([]);
    pending[0].resolve({ updates: [{ kind: 'message', chat: 'd:1' }], ack: 'c1' });
    await tick();
    expect(ws.frames('ack')).toEqual([{ t: 'ack', upto: 'c1' }]);
    expect(named('stream_items')).toHaveLength(2);
    pending[1].resolve({ updates: [], ack: 'c2' });
    await tick();
    expect(ws.frames('ack')).toEqual([{ t: 'ack', upto: 'c1' }, { t: 'ack', upto: 'c2' }]);
    expect(delivered).toEqual([[{ kind: 'message', chat: 'd:1' }]]);
  });

  it('an item whose stream_items fails sends no ack, and the queue goes on', async () => {
    let n = 0;
    answers.stream_items = () => {
      n += 1;
      if (n === 1) throw new Error('bad item');
      return { updates: [], ack: 'c2' };
    };
    const ws = await openStream();
    ws.receive({ t: 'item', item: { cursor: 'c1' } });
    ws.receive({ t: 'item', item: { cursor: 'c2' } });
    await tick();
    expect(ws.frames('ack')).toEqual([{ t: 'ack', upto: 'c2' }]);
    expect(logged[0][0]).toBe('stream item:');
  });

  it('presence frames go whole, in the same queue as items', async () => {
    const gate = deferred<unknown>();
    answers.stream_items = () => gate.promise;
    answers.presence_frame = () => [{ kind: 'presence', id: 'p1' }];
    const ws = await openStream();
    const frame = { t: 'presence', id: 'p1', state: 'away', status: 'lunch', ts: 5, pv: 2 };
    ws.receive({ t: 'item', item: { cursor: 'c1' } });
    ws.receive(frame);
    await tick();
    expect(named('presence_frame')).toEqual([]);
    gate.resolve({ updates: [], ack: null });
    await tick();
    expect(named('presence_frame')).toEqual([{ frame, account: 'acc' }]);
    expect(delivered).toEqual([[{ kind: 'presence', id: 'p1' }]]);
    expect(ws.frames('ack')).toEqual([]);
  });

  it('a failed presence frame is dropped with a console line', async () => {
    answers.presence_frame = () => { throw new Error('nope'); };
    const ws = await openStream();
    ws.receive({ t: 'presence', id: 'p1', state: 'away' });
    await tick();
    expect(logged[0][0]).toBe('presence:');
    expect(delivered).toEqual([]);
  });

  it('no ack goes out once the socket has closed', async () => {
    const gate = deferred<unknown>();
    answers.stream_items = () => gate.promise;
    const ws = await openStream();
    ws.receive({ t: 'item', item: { cursor: 'c1' } });
    await tick();
    ws.drop(1006);
    gate.resolve({ updates: [], ack: 'c1' });
    await tick();
    expect(ws.frames('ack')).toEqual([]);
  });

  it.each([
    ['text that is not JSON', 'not json {'],
    ['an unknown kind', { t: 'hello' }],
    ['no kind', { item: {} }],
    ['a list', [1, 2]],
    ['an item that is not an object', { t: 'item', item: 'c1' }],
  ])('%s is ignored', async (_l, frame) => {
    const ws = await openStream();
    const before = calls.length;
    ws.receive(frame);
    await tick();
    expect(calls.slice(before)).toEqual([]);
    expect(ws.closedWith).toEqual([]);
  });
});

describe('the in-call flag', () => {
  it('a call update asks call_view again; reconnecting peers nudge', async () => {
    const ws = await openStream();
    ws.receive({ t: 'pong', n: 0 });
    expect(named('call_view')).toHaveLength(1);
    answers.call_view = () => ({ call: { chat: 'g:1', reconnecting: ['kat'] } });
    [...handlers].forEach((h) => h([{ kind: 'typing' }]));
    expect(named('call_view')).toHaveLength(1);
    [...handlers].forEach((h) => h([{ kind: 'message' }, { kind: 'call', chat: 'g:1' }]));
    await tick();
    expect(named('call_view')).toHaveLength(2);
    expect(ws.frames('ping')).toHaveLength(2);
  });

  it('a failing call_view leaves the flag as it was', async () => {
    answers.call_view = () => { throw new Error('calls are not available'); };
    stream.start();
    await tick();
    latest().drop(1006);
    expect(await (async () => { await tick(999); return FakeSocket.all.length; })()).toBe(1);
    await tick(1);
    expect(FakeSocket.all).toHaveLength(2);
  });
});

describe('stopping', () => {
  it('closes with 1000, tells the core the stream is closed and never reconnects', async () => {
    const ws = await openStream();
    await stream.stop();
    expect(ws.closedWith).toEqual([1000]);
    expect(named('stream_state').at(-1)).toEqual({ open: false, account: 'acc' });
    expect(stream.status().open).toBe(false);
    ws.drop(1000);
    await tick(120_000);
    expect(FakeSocket.all).toHaveLength(1);
    expect(notes()).toEqual([]);
    expect(handlers.size).toBe(0);
    expect(online.size).toBe(0);
    stream.nudge();
    await tick();
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('stop resolves only after stream_state has answered', async () => {
    answers.stream_state = (a) => (a.open ? null : new Promise((r) => setTimeout(r, 50)));
    await openStream();
    let resolved = false;
    const done = stream.stop().then(() => { resolved = true; });
    await tick(49);
    expect(resolved).toBe(false);
    await tick(1);
    await done;
    expect(resolved).toBe(true);
  });

  it('a stop while stream_info is in flight opens no socket', async () => {
    let release!: () => void;
    answers.stream_info = () => new Promise((r) => {
      release = () => r({ url: 'wss://h/stream', token: 't', account: 'acc' });
    });
    stream.start();
    await tick();
    const stopped = stream.stop();
    release();
    await stopped;
    await tick(60_000);
    expect(FakeSocket.all).toHaveLength(0);
  });

  it('a pending reconnect is cancelled', async () => {
    const ws = await openStream();
    ws.drop(1006);
    await stream.stop();
    await tick(120_000);
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('can start again after stopping', async () => {
    await openStream();
    await stream.stop();
    stream.start();
    await tick();
    expect(FakeSocket.all).toHaveLength(2);
  });
});

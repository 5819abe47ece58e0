// The live stream: one WebSocket from the page to the active account's homeserver while the
// Shell is open. Everything that arrives is handed to the account's core one command at a
// time, in arrival order; while the stream is open the core stops polling the inbox.
//
// The socket constructor, the clocks and the timers come in through `StreamDeps`, so the
// whole state machine runs under a fake socket and fake timers.
import { invoke as nativeInvoke } from './native/invoke';
import {
  deliverOnline as nativeDeliverOnline,
  deliverUpdates as nativeDeliver,
  subscribeUpdates as nativeSubscribe,
} from './updates';
import type { UpdateObject } from './types';

export const SUBPROTOCOL = 'quendary.v1';

const READY_MS = 30_000;
const READY_CALL_MS = 10_000;
const IDLE_MS = 30_000 - 100;
const IDLE_CALL_MS = 5_000 - 100;
const PONG_MS = 10_000;
const PONG_CALL_MS = 5_000;
const INFO_RETRY_MS = 5_000;
const INFO_RETRY_CALL_MS = 2_000;
const BACKOFF_FIRST_MS = 1_000;
const BACKOFF_MAX_MS = 60_000;
const CALL_RECONNECT_MAX_MS = 2_000;
const UNAUTHORIZED_WAIT_MS = 60_000;
const CHECK_EVERY_MS = 1_000;

const CLOSE_DROPPED = 1006;
const CLOSE_STOPPED = 1000;
const CLOSE_UNAUTHORIZED = 4401;
const CLOSE_FORBIDDEN = 4403;

const CONNECTING = 0;
const OPEN = 1;

/** What the client needs of a WebSocket. */
export interface SocketLike {
  readonly readyState: number;
  send(text: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

type Timer = ReturnType<typeof setTimeout>;

export interface StreamDeps {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  WebSocket: new (url: string, protocol: string) => SocketLike;
  /** Wall-clock time in ms. */
  now: () => number;
  /** Monotonic time in ms, for round trips. */
  monotonic: () => number;
  setTimeout: (fn: () => void, ms: number) => Timer;
  clearTimeout: (t: Timer) => void;
  setInterval: (fn: () => void, ms: number) => Timer;
  clearInterval: (t: Timer) => void;
  subscribeUpdates: (handler: (updates: UpdateObject[]) => void) => () => void;
  deliverUpdates: (updates: UpdateObject[]) => void;
  /** Tells the page the server is reachable again (a no-op unless it was found lost). */
  deliverOnline: () => void;
  /** Calls fn when the machine comes back online; answers the function that stops listening. */
  onOnline: (fn: () => void) => () => void;
  log: (...args: unknown[]) => void;
}

export interface StreamStatus {
  open: boolean;
  since: number;
  rtt: number | null;
}

export interface Stream {
  start(): void;
  stop(): Promise<void>;
  nudge(): void;
  status(): StreamStatus;
}

function defaultDeps(): StreamDeps {
  return {
    invoke: nativeInvoke,
    WebSocket: globalThis.WebSocket as unknown as StreamDeps['WebSocket'],
    now: () => Date.now(),
    monotonic: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t),
    subscribeUpdates: nativeSubscribe,
    deliverUpdates: nativeDeliver,
    deliverOnline: nativeDeliverOnline,
    onOnline: (fn) => {
      if (typeof window === 'undefined') return () => {};
      window.addEventListener('online', fn);
      return () => window.removeEventListener('online', fn);
    },
    log: (...args) => console.error(...args),
  };
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

function updateList(v: unknown): UpdateObject[] {
  return Array.isArray(v) ? (v.filter((u) => isObject(u) && typeof u.kind === 'string') as UpdateObject[]) : [];
}

export function createStream(overrides: Partial<StreamDeps> = {}): Stream {
  let deps: StreamDeps | null = null;
  const d = (): StreamDeps => (deps ??= { ...defaultDeps(), ...overrides });

  let socket: SocketLike | null = null;
  let stopped = false;
  let started = false;
  let connecting = false;
  let backoff = BACKOFF_FIRST_MS;
  let reconnectTimer: Timer | null = null;
  let pingTimer: Timer | null = null;
  let outstanding: number | null = null;
  let lastPing = 0;
  let pingCounter = 0;
  let account: string | null = null;
  let inCall = false;
  let queue: Promise<void> = Promise.resolve();
  const status = { open: false, since: 0, rtt: null as number | null, sent: new Map<number, number>() };
  let endUpdates: (() => void) | null = null;
  let endOnline: (() => void) | null = null;

  // Bookkeeping with the core whose failure changes nothing here.
  const quietly = (name: string, args?: Record<string, unknown>) => {
    d().invoke(name, args).catch(() => {});
  };

  const cancelReconnect = () => {
    if (reconnectTimer !== null) d().clearTimeout(reconnectTimer);
    reconnectTimer = null;
  };

  const schedule = (ms: number) => {
    cancelReconnect();
    reconnectTimer = d().setTimeout(() => {
      reconnectTimer = null;
      void connect();
    }, ms);
  };

  const stopPingCheck = () => {
    if (pingTimer !== null) d().clearInterval(pingTimer);
    pingTimer = null;
  };

  const sendFrame = (ws: SocketLike, frame: Record<string, unknown>) => {
    try {
      ws.send(JSON.stringify(frame));
    } catch (e) {
      d().log('stream: send:', e);
    }
  };

  // Runs the native calls of pushed frames one after another; a task handles its own failure.
  const enqueue = (task: () => Promise<void>) => {
    queue = queue.then(task, task);
  };

  async function connect(): Promise<void> {
    if (stopped || connecting || socket) return;
    connecting = true;
    let url: string;
    let token: string;
    try {
      const info = await d().invoke('stream_info');
      if (!isObject(info) || typeof info.url !== 'string' || typeof info.token !== 'string')
        throw new Error('the stream address is incomplete');
      if (!/^wss?:\/\//i.test(info.url)) throw new Error('the stream address is not a WebSocket address');
      url = info.url;
      token = info.token;
      account = typeof info.account === 'string' ? info.account : null;
    } catch {
      connecting = false;
      if (!stopped) schedule(inCall ? INFO_RETRY_CALL_MS : INFO_RETRY_MS);
      return;
    }
    connecting = false;
    if (stopped || socket) return;

    let ws: SocketLike;
    try {
      ws = new (d().WebSocket)(url, SUBPROTOCOL);
    } catch (e) {
      d().log('stream: connect:', e);
      schedule(inCall ? INFO_RETRY_CALL_MS : INFO_RETRY_MS);
      return;
    }
    socket = ws;
    const fail = (code: number) => close(ws, code);
    d().setTimeout(() => {
      if (socket === ws && !status.open) fail(CLOSE_DROPPED);
    }, inCall ? READY_CALL_MS : READY_MS);
    ws.onopen = () => sendFrame(ws, { t: 'auth', token });
    ws.onmessage = (ev) => onMessage(ws, ev ? ev.data : undefined);
    ws.onclose = (ev) => fail(ev && typeof ev.code === 'number' ? ev.code : CLOSE_DROPPED);
    ws.onerror = null;
  }

  function onMessage(ws: SocketLike, data: unknown) {
    if (socket !== ws || typeof data !== 'string') return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (!isObject(frame)) return;
    switch (frame.t) {
      case 'ready':
        onReady(ws);
        break;
      case 'item':
        onItem(frame.item);
        break;
      case 'presence':
        onPresence(frame);
        break;
      case 'pong':
        onPong(frame.n);
        break;
      default:
        break;
    }
  }

  function onReady(ws: SocketLike) {
    backoff = BACKOFF_FIRST_MS;
    quietly('stream_state', { open: true, account });
    quietly('resume_presence', { account });
    stopPingCheck();
    outstanding = null;
    status.open = true;
    status.since = d().now();
    // An accepted token proves the server is back, sooner than the pump's next pass would.
    d().deliverOnline();
    ping();
    pingTimer = d().setInterval(() => {
      if (socket !== ws) return;
      if (d().now() - lastPing >= (inCall ? IDLE_CALL_MS : IDLE_MS)) ping();
    }, CHECK_EVERY_MS);
  }

  function onItem(item: unknown) {
    // An inbox item is an object; anything else can't be applied and isn't acknowledged.
    if (!isObject(item)) return;
    enqueue(async () => {
      try {
        const answer = await d().invoke('stream_items', { items: [item], account });
        const a = isObject(answer) ? answer : {};
        const updates = updateList(a.updates);
        if (updates.length > 0) d().deliverUpdates(updates);
        const ack = a.ack;
        if (typeof ack === 'string' && socket && socket.readyState === OPEN) sendFrame(socket, { t: 'ack', upto: ack });
      } catch (e) {
        d().log('stream item:', e);
      }
    });
  }

  function onPresence(frame: Record<string, unknown>) {
    enqueue(async () => {
      try {
        const updates = updateList(await d().invoke('presence_frame', { frame, account }));
        if (updates.length > 0) d().deliverUpdates(updates);
      } catch (e) {
        d().log('presence:', e);
      }
    });
  }

  function onPong(n: unknown) {
    if (typeof n === 'number' && status.sent.has(n)) {
      status.rtt = Math.round(d().monotonic() - status.sent.get(n)!);
    }
    status.sent.clear();
    outstanding = null;
  }

  function ping() {
    const ws = socket;
    if (!ws || ws.readyState !== OPEN || outstanding !== null) return;
    const n = pingCounter++;
    outstanding = n;
    lastPing = d().now();
    status.sent.set(n, d().monotonic());
    sendFrame(ws, { t: 'ping', n });
    d().setTimeout(() => {
      if (socket === ws && outstanding === n) close(ws, CLOSE_DROPPED);
    }, inCall ? PONG_CALL_MS : PONG_MS);
  }

  function close(ws: SocketLike, code: number) {
    if (socket !== ws) return;
    const why = code === CLOSE_DROPPED ? ', no answer or dropped' : '';
    quietly('diag_note', { text: `stream: ended (${code}${why})${inCall ? ' during a call' : ''}` });
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    if (ws.readyState === CONNECTING || ws.readyState === OPEN) {
      try {
        ws.close();
      } catch {
        // already going
      }
    }
    stopPingCheck();
    outstanding = null;
    status.open = false;
    status.rtt = null;
    // Pings of this socket can't be answered any more.
    status.sent.clear();
    quietly('stream_state', { open: false, account });
    socket = null;
    if (stopped || code === CLOSE_FORBIDDEN) return;
    let delay = code === CLOSE_UNAUTHORIZED ? UNAUTHORIZED_WAIT_MS : backoff;
    if (code !== CLOSE_UNAUTHORIZED && inCall) delay = Math.min(delay, CALL_RECONNECT_MAX_MS);
    backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    schedule(delay);
  }

  function refreshInCall() {
    d()
      .invoke('call_view')
      .then((view) => {
        const call = isObject(view) ? view.call : null;
        inCall = call !== null && call !== undefined;
        if (isObject(call) && Array.isArray(call.reconnecting) && call.reconnecting.length > 0) nudge();
      })
      .catch(() => {});
  }

  function nudge() {
    if (stopped) return;
    if (socket) {
      ping();
    } else if (!connecting) {
      cancelReconnect();
      backoff = BACKOFF_FIRST_MS;
      void connect();
    }
  }

  return {
    start() {
      if (started && !stopped) return;
      started = true;
      stopped = false;
      void connect();
      endUpdates = d().subscribeUpdates((updates) => {
        if (updates.some((u) => u.kind === 'call')) refreshInCall();
      });
      endOnline = d().onOnline(nudge);
      refreshInCall();
    },

    async stop() {
      if (!started || stopped) return;
      stopped = true;
      endUpdates?.();
      endUpdates = null;
      endOnline?.();
      endOnline = null;
      cancelReconnect();
      stopPingCheck();
      status.open = false;
      outstanding = null;
        const ws = socket;
      // Cleared first, so the socket's own close event is stale and ignored.
      socket = null;
      if (ws) {
        try {
          ws.close(CLOSE_STOPPED);
        } catch {
          // already going
        }
      }
      await d().invoke('stream_state', { open: false, account }).catch(() => {});
    },

    nudge,

    status(): StreamStatus {
      return { open: status.open, since: status.since, rtt: status.rtt };
    },
  };
}

/** The page's one stream client. */
export const stream: Stream = createStream();

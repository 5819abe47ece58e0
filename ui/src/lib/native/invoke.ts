// The one road to the native side. The shell injects `window.__corvane` before the page runs;
// a handful of commands are routed by the shell itself and go to the bridge under their own
// name, everything else is a core command carried inside `call`.

/** Names the shell answers itself; every other name travels as `call` {cmd, args}. */
export const DIRECT_NAMES: readonly string[] = Object.freeze([
  'open_chat',
  'chat_target',
  'keep_running',
  'set_keep_running',
  'tray_unread',
  'dnd',
  'set_dnd',
  'notify_show',
  'notify_take',
  'notify_permission',
]);

const direct = new Set(DIRECT_NAMES);

function bridge(): CorvaneBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__corvane;
}

/** The failure text as the user should read it: without the leading "Error: ". */
export function errorText(e: unknown): string {
  let text: string;
  if (e instanceof Error) text = e.message;
  else if (typeof e === 'string') text = e;
  else if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string')
    text = (e as { message: string }).message;
  else text = String(e);
  return text.startsWith('Error: ') ? text.slice('Error: '.length) : text;
}

/** Sends a name to the bridge as it is, without the `call` envelope. */
export async function invokeDirect<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw new Error('the native side is not there');
  try {
    return (await b.invoke(name, args)) as T;
  } catch (e) {
    throw new Error(errorText(e));
  }
}

/** Runs one command; resolves with its JSON answer, rejects with Error(the bridge's text). */
export async function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (direct.has(name)) return invokeDirect<T>(name, args);
  return invokeDirect<T>('call', { cmd: name, args: args ?? {} });
}

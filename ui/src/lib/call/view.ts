// The call view as the call interface reads it. The core sends the whole picture every time;
// these readers take only well-formed members, so a member missing or of another type can't
// break the bar (an absent list is empty, an absent flag is false).
import type { CallView } from '$lib/types';

export interface Call {
  chat: string;
  /** The call ID; two views with the same ID speak of the same call. */
  id: string;
  direct: boolean;
  outgoing: boolean;
  state: string;
  /** Seconds, or null until the first connection. */
  connectedAt: number | null;
  muted: boolean;
  people: string[];
  mutedPeople: string[];
  reconnecting: string[];
}

export interface Ring {
  chat: string;
  id: string;
  /** The caller's handle. */
  from: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : []);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/** The current call, or null. */
export function currentCall(view: CallView | null | undefined): Call | null {
  const c: unknown = view?.call;
  if (!isObject(c)) return null;
  const at = c.connected_at;
  return {
    chat: text(c.chat),
    id: text(c.call),
    direct: c.direct === true,
    outgoing: c.outgoing === true,
    state: text(c.state),
    connectedAt: typeof at === 'number' && Number.isFinite(at) ? at : null,
    muted: c.muted === true,
    people: texts(c.people),
    mutedPeople: texts(c.muted_people),
    reconnecting: texts(c.reconnecting),
  };
}

/** The rings waiting for an answer, in the core's order. */
export function rings(view: CallView | null | undefined): Ring[] {
  const list: unknown = view?.rings;
  if (!Array.isArray(list)) return [];
  return list
    .filter(isObject)
    .map((r) => ({ chat: text(r.chat), id: text(r.call), from: text(r.from) }))
    .filter((r) => r.chat !== '');
}

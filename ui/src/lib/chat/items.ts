// Turns a chat's loaded messages into what the list draws: day dividers, the "New messages"
// divider, notes (system lines and requests to add someone) and runs of messages from one
// sender close together in time. Also the names and marks the runs show.
import type { Chat, Message } from '$lib/types';
import { sameDay } from './time';

/** Two messages of one sender further apart than this start separate runs. */
export const RUN_GAP_S = 300;

export type Item =
  | { kind: 'day'; key: string; ts: number }
  | { kind: 'new'; key: string }
  | { kind: 'note'; key: string; msg: Message; index: number }
  | { kind: 'run'; key: string; msgs: Message[]; index: number };

function isNote(m: Message): boolean {
  return !!m.system || !!m.add_who;
}

function sender(m: Message): string {
  return m.outgoing ? '\u0000me' : String(m.from ?? m.from_handle ?? '');
}

/** Whether `m` can't join the run that `prev` belongs to. */
export function startsRun(prev: Message | undefined, m: Message): boolean {
  if (!prev) return true;
  if (isNote(prev)) return true;
  if (sender(prev) !== sender(m)) return true;
  if (!sameDay(prev.ts, m.ts)) return true;
  return Math.abs(m.ts - prev.ts) > RUN_GAP_S;
}

/**
 * The item list. `marker` is the id of the message the "New messages" divider goes before.
 * Keys are unique even when the wire repeats a message id, since a repeated key would stop
 * the list from drawing at all.
 */
export function buildItems(messages: Message[], marker: string | null): Item[] {
  const items: Item[] = [];
  const used = new Set<string>();
  const key = (wanted: string | undefined, fallback: string): string => {
    const k = wanted && !used.has(wanted) ? wanted : fallback;
    used.add(k);
    return k;
  };
  let run: (Item & { kind: 'run' }) | null = null;
  messages.forEach((m, index) => {
    const prev = index > 0 ? messages[index - 1] : undefined;
    let broken = false;
    if (!prev || !sameDay(prev.ts, m.ts)) {
      items.push({ kind: 'day', key: key(`d${m.ts}`, `d${m.ts}#${index}`), ts: m.ts });
      broken = true;
    }
    if (marker !== null && m.id === marker && !used.has('new')) {
      items.push({ kind: 'new', key: key('new', 'new') });
      broken = true;
    }
    if (isNote(m)) {
      items.push({ kind: 'note', key: key(m.id, `n${index}`), msg: m, index });
      run = null;
      return;
    }
    if (run && !broken && !startsRun(prev, m)) {
      run.msgs.push(m);
      return;
    }
    run = { kind: 'run', key: key(m.id, `r${index}`), msgs: [m], index };
    items.push(run);
  });
  return items;
}

/** Messages that count towards the unread number. */
function countsUnread(m: Message): boolean {
  return !m.outgoing && !m.system && !m.deleted;
}

/**
 * Where the "New messages" divider goes on opening: walking back from the newest message,
 * the message at which the count of unread-counting messages reaches `unread`.
 */
export function markerFor(messages: Message[], unread: number | undefined): string | null {
  const n = typeof unread === 'number' && Number.isFinite(unread) ? Math.floor(unread) : 0;
  if (n <= 0) return null;
  let count = 0;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (!countsUnread(messages[i])) continue;
    count++;
    if (count === n) return messages[i].id ?? null;
  }
  return null;
}

/** With more than this many unread, the view opens at the divider instead of the bottom. */
export const OPEN_AT_MARKER_ABOVE = 8;

export function opensAtMarker(marker: string | null, unread: number | undefined): boolean {
  return marker !== null && typeof unread === 'number' && unread > OPEN_AT_MARKER_ABOVE;
}

/** Incoming messages after the message `lastId` (all of them when it is gone). */
export function countIncomingAfter(messages: Message[], lastId: string | null | undefined): number {
  if (lastId === null || lastId === undefined) return 0;
  const at = messages.findIndex((m) => m.id === lastId);
  let n = 0;
  for (let i = at + 1; i < messages.length; i++) if (!messages[i].outgoing && !messages[i].system) n++;
  return n;
}

/** The id of the newest own message that someone has read: only that one shows the mark. */
export function readMarkId(messages: Message[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.outgoing && m.id && Array.isArray(m.read_by) && m.read_by.length > 0) return m.id;
  }
  return null;
}

export function readMark(m: Message, group: boolean): { text: string; title: string } {
  const who = (Array.isArray(m.read_by) ? m.read_by : []).map((h) => `@${h}`);
  return { text: group ? `Read by ${who.length}` : 'Read', title: `Read by ${who.join(', ')}` };
}

/** How an own message on its way out shows under its body. */
export type SendMark = { state: 'sending'; text: string } | { state: 'not-sent'; text: string };

/**
 * The mark of an own message the core hasn't got to the hub (yet): "Sending" while it tries,
 * "Not sent" with the core's reason once it gave up. A sent message has none, and so has one
 * from a core too old to tell, one in a state this page doesn't know and anyone else's.
 */
export function sendMark(m: Message): SendMark | null {
  if (!m.outgoing) return null;
  if (m.send_state === 'sending') return { state: 'sending', text: 'Sending' };
  if (m.send_state !== 'not-sent') return null;
  const why = typeof m.send_error === 'string' ? m.send_error.trim() : '';
  return { state: 'not-sent', text: why ? `Not sent: ${why}` : 'Not sent' };
}

// ---- Names -------------------------------------------------------------------------------

/** A handle splits at its first "." into the name and the domain. */
export function handleParts(handle: string | null | undefined): { name: string; domain: string } {
  const h = String(handle ?? '');
  const dot = h.indexOf('.');
  return dot < 0 ? { name: h, domain: '' } : { name: h.slice(0, dot), domain: h.slice(dot + 1) };
}

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

/** The chat's name in the header and the texts that speak of it. */
export function chatName(chat: Chat): string {
  if (chat.kind === 'group') return text(chat.title) || 'Group';
  return text(chat.nickname) || text(chat.profile_name) || handleParts(chat.handle).name ||
    text(chat.title);
}

/** A person by handle: the direct contact's nickname or profile name, else the name part. */
export function personName(handle: string | null | undefined, contacts: Chat[]): string {
  const c = handle ? contacts.find((x) => x.handle === handle) : undefined;
  return (c && (text(c.nickname) || text(c.profile_name))) || handleParts(handle).name;
}

export interface HeadName {
  name: string;
  /** "@handle" after the name, in groups when the name isn't the handle's name part. */
  handle: string;
  /** ".domain" in dim text, in groups when the name is the handle's name part. */
  domain: string;
}

/** The head line of a run: who wrote it. */
export function headName(m: Message, chat: Chat, contacts: Chat[]): HeadName {
  if (m.outgoing) return { name: 'You', handle: '', domain: '' };
  if (chat.kind !== 'group') return { name: chatName(chat), handle: '', domain: '' };
  const h = String(m.from_handle ?? '');
  const parts = handleParts(h);
  const name = personName(h, contacts);
  if (name === parts.name) return { name, handle: '', domain: parts.domain ? `.${parts.domain}` : '' };
  return { name, handle: h ? `@${h}` : '', domain: '' };
}

/** Who a quoted reply is from: "You", the sender's name, or "A message" when not loaded. */
export function replyFrom(target: Message | undefined, chat: Chat, contacts: Chat[]): string {
  if (!target) return 'A message';
  if (target.outgoing) return 'You';
  return chat.kind === 'group' ? personName(target.from_handle, contacts) : chatName(chat);
}

/** " with {a}", " with {a} and {b}" or " with {a} and {n} others". */
export function callWith(people: string[], contacts: Chat[]): string {
  const names = people.map((h) => personName(h, contacts));
  if (names.length === 0) return '';
  if (names.length === 1) return ` with ${names[0]}`;
  if (names.length === 2) return ` with ${names[0]} and ${names[1]}`;
  return ` with ${names[0]} and ${names.length - 1} others`;
}

/** Groups of at most this many people may be called from the header. */
export const MAX_CALL_PEOPLE = 10;

export function canCall(chat: Chat, callCurrent: boolean): boolean {
  if (!chat.chat_ready || chat.left || chat.state !== 'contact' || callCurrent) return false;
  if (chat.kind !== 'group') return true;
  const people = chat.group?.people;
  return typeof people === 'number' && people <= MAX_CALL_PEOPLE;
}

// The words and numbers the call bar shows: the state and duration, the connection line, each
// person's status, the names of people and chats.
import { handleParts, personName } from '$lib/chat/items';
import type { Chat } from '$lib/types';
import type { Call } from './view';

/** A call holds the user and at most this many others. */
export const CALL_SIZE = 10;

export type Tone = 'ok' | 'away' | 'danger' | '';

export interface Shown {
  text: string;
  tone: Tone;
}

/** Whole seconds as "m:ss", or "h:mm:ss" from one hour on; a time before the start counts as 0. */
export function duration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/**
 * The state in the bar's head: "ringing" or "connecting" (shown with waiting dots), else the
 * time since the first connection, in the ok colour while the call is active.
 */
export function stateLine(call: Call, nowMs: number): Shown & { dots: boolean } {
  if (call.state === 'calling') return { text: 'ringing', tone: '', dots: true };
  if (call.state === 'connecting') return { text: 'connecting', tone: '', dots: true };
  if (call.connectedAt === null) return { text: '', tone: '', dots: false };
  return { text: duration(nowMs / 1000 - call.connectedAt), tone: call.state === 'active' ? 'ok' : '', dots: false };
}

export function connectionsText(call: Call): string {
  return `SFrame + MLS · ${call.direct ? 'direct allowed' : 'relayed'}`;
}

/** Hanging up a direct call, or one with at most one other person, ends it for both. */
export function hangUpLabel(call: Call): 'Hang up' | 'Leave call' {
  return call.direct || call.people.length <= 1 ? 'Hang up' : 'Leave call';
}

export function countText(call: Call): string {
  return `${call.people.length + 1} of ${CALL_SIZE}`;
}

export function ownStatus(muted: boolean, speaking: boolean): Shown {
  if (muted) return { text: 'Muted', tone: 'danger' };
  if (speaking) return { text: 'Speaking', tone: 'ok' };
  return { text: 'Mic on', tone: '' };
}

export function personStatus(handle: string, call: Call): Shown {
  if (call.reconnecting.includes(handle)) return { text: 'Reconnecting…', tone: 'away' };
  if (call.mutedPeople.includes(handle)) return { text: 'Muted', tone: 'danger' };
  if (call.state === 'active') return { text: 'Connected', tone: 'ok' };
  return { text: 'Joining', tone: '' };
}

/** A round trip is good below 150 ms and bearable below 300 ms. */
export function latencyTone(ms: number): Tone {
  if (ms < 150) return 'ok';
  if (ms < 300) return 'away';
  return 'danger';
}

/** A gain as a whole per cent. */
export function percent(gain: number): number {
  return Math.round(gain * 100);
}

/** The direct contact with this handle, if there is one. */
export function contactOf(handle: string, contacts: Chat[]): Chat | null {
  return (handle && contacts.find((c) => c.kind === 'direct' && c.handle === handle)) || null;
}

/** A person: the contact's nickname or profile name, else the handle's first label. */
export function callerName(handle: string, contacts: Chat[]): string {
  return personName(handle, contacts.filter((c) => c.kind === 'direct'));
}

const trimmed = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

/** A chat: its nickname, profile name, the handle's first label, or its title. */
export function callChatName(chat: Chat | null | undefined): string {
  if (!chat) return '';
  return trimmed(chat.nickname) || trimmed(chat.profile_name) || handleParts(chat.handle ?? '').name ||
    trimmed(chat.title);
}

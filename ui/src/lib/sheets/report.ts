// What the report dialog offers and sends, apart from drawing it.

import type { Chat, Message } from '$lib/types';
import { handleParts } from '$lib/chat/items';
import { clock, dayLabel } from '$lib/chat/time';

/** The most messages the dialog offers to include. */
export const MAX_CANDIDATES = 30;
export const MAX_REASON = 1000;

export interface Reported {
  id: string;
  handle: string;
}

/** Who is reported: the sender of the starting message, else the chat's contact. */
export function reportedPerson(chat: Chat, start: Message | null): Reported {
  if (start && typeof start.from === 'string' && start.from)
    return { id: start.from, handle: typeof start.from_handle === 'string' ? start.from_handle : '' };
  return { id: typeof chat.peer === 'string' ? chat.peer : '', handle: chat.handle ?? '' };
}

/** The loaded messages of that person that can be reported, the newest 30. */
export function candidates(messages: Message[], person: Reported): Message[] {
  return messages
    .filter((m) => m.reportable === true && typeof m.id === 'string' && m.id !== '' && !m.outgoing &&
      person.id !== '' && m.from === person.id)
    .slice(-MAX_CANDIDATES);
}

function fileNames(m: Message): string[] {
  return (Array.isArray(m.files) ? m.files : [])
    .map((f) => (f && typeof f.name === 'string' ? f.name : ''))
    .filter((n) => n);
}

export function hasFiles(m: Message): boolean {
  return fileNames(m).length > 0;
}

/** A candidate's line: its body and its files, each as a paperclip and its name. */
export function candidateText(m: Message): string {
  const body = typeof m.body === 'string' ? m.body : '';
  const files = fileNames(m).map((n) => `📎 ${n}`).join(', ');
  return [body, files].filter((s) => s).join(' ');
}

export function candidateTime(m: Message, nowMs: number = Date.now()): string {
  return `${dayLabel(m.ts, nowMs)}, ${clock(m.ts)}`;
}

export function summary(ticked: Message[], forward: boolean): string {
  const n = ticked.length;
  const what = n === 0 ? 'Sharing no messages, only the reason' : `Sharing ${n} message${n === 1 ? '' : 's'}`;
  const where = forward ? ', with your server and theirs.' : ', with your server only.';
  const files = ticked.some(hasFiles) ? ' Their files go too: the admin can open those, and only those.' : '';
  return what + where + files;
}

export function firstLabel(handle: string): string {
  return handleParts(handle).name;
}

export function domainOf(handle: string): string {
  return handleParts(handle).domain;
}

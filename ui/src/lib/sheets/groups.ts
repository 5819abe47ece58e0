// The group sheets' pure rules: reading the `group_members` answer, who can still be added, the
// counted texts, what "Save" sends, and the answers of re-creating a group. Members and
// contacts come from other accounts through the core, so every member read here is checked.
import type { Chat } from '$lib/types';

/** A group has up to this many people, the user counted. */
export const GROUP_MAX = 25;
/** The New group dialog takes at most this many contacts besides the user. */
export const PICK_MAX = GROUP_MAX - 1;
export const NAME_MAX = 100;
export const TOPIC_MAX = 500;
/** The title the core gives a group without a name. */
export const UNNAMED = 'Group chat';

export interface Member {
  id: string;
  handle: string;
  admin: boolean;
  devices: number;
  me: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The members of a `group_members` answer; entries without an ID are dropped. */
export function readMembers(answer: unknown): Member[] {
  if (!Array.isArray(answer)) return [];
  const out: Member[] = [];
  const seen = new Set<string>();
  for (const m of answer) {
    if (!m || typeof m !== 'object') continue;
    const o = m as Record<string, unknown>;
    const id = text(o.id);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const devices = typeof o.devices === 'number' && Number.isFinite(o.devices) && o.devices > 0
      ? Math.floor(o.devices) : 0;
    out.push({ id, handle: text(o.handle), admin: o.admin === true, devices, me: o.me === true });
  }
  return out;
}

/** "1 person", "3 people"; "1 device", "2 devices". */
export function counted(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** A contact's identity ID: its chat key without "d:". */
export function identityOf(contact: Chat): string {
  return contact.chat.startsWith('d:') ? contact.chat.slice(2) : '';
}

/** The direct contacts that aren't in the group yet. */
export function addable(contacts: Chat[], members: Member[]): Chat[] {
  const inside = new Set(members.map((m) => m.id));
  return contacts.filter((c) => {
    const id = identityOf(c);
    return id !== '' && !inside.has(id);
  });
}

/** The name field's start: the title, empty for an unnamed group. */
export function currentName(chat: Chat): string {
  const title = text(chat.title);
  return title === UNNAMED ? '' : title;
}

export function currentTopic(chat: Chat): string {
  return text(chat.topic);
}

/**
 * What "Save" sends: each trimmed field that differs from the current value, null for the one
 * that doesn't; null when neither changed (no "Save" then).
 */
export function metaChange(chat: Chat, name: string, topic: string): { name: string | null; topic: string | null } | null {
  const n = name.trim();
  const t = topic.trim();
  const newName = n !== currentName(chat) ? n : null;
  const newTopic = t !== currentTopic(chat) ? t : null;
  return newName === null && newTopic === null ? null : { name: newName, topic: newTopic };
}

/** The info line after `group_recreate`, whose answer lists the handles that weren't added. */
export function recreatedText(answer: unknown): string {
  const left = Array.isArray(answer) ? answer.filter((h): h is string => typeof h === 'string' && h !== '') : [];
  if (left.length === 0) return 'Re-created with everyone.';
  return `Re-created. ${left.join(', ')} aren't your contacts: someone who knows them can add them, and you approve.`;
}

/** The question before leaving; an only admin is told who takes over. */
export function leaveQuestion(members: Member[]): string {
  const own = members.find((m) => m.me);
  const onlyAdmin = !!own?.admin && members.filter((m) => m.admin).length === 1;
  const question = 'Leave this group? You stop getting its messages.';
  return onlyAdmin ? `${question} You're its only admin, so the longest-standing member becomes admin.` : question;
}

/** The New group dialog's contacts matching the search: handle containing the text, without "@". */
export function searchContacts(contacts: Chat[], search: string): Chat[] {
  let needle = search.trim().toLowerCase();
  if (needle.startsWith('@')) needle = needle.slice(1);
  return contacts.filter((c) => text(c.handle).toLowerCase().includes(needle));
}

/** The line under the New group dialog's list. */
export function pickedLine(picked: number): string {
  return (picked > 0 ? `${picked + 1} people, counting you.` : 'Pick at least one contact.') +
    ' A group has up to 25. You can add contacts later; anyone can ask you to add theirs.';
}

// The chat list's pure rules: display order, the second line of a row, the row's time and name,
// and the badge texts. Everything here takes the `chats` answer as it came from the core and
// checks each member it reads, so a malformed entry shows as an empty row instead of breaking
// the list.
import { plainText } from '$lib/markup';
import type { Chat } from '$lib/types';

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number =>
  typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;

/** The time of a chat's newest message in seconds, 0 without one. */
export function lastTs(chat: Chat): number {
  const ts = chat.last?.ts;
  return typeof ts === 'number' && Number.isFinite(ts) ? ts : 0;
}

/** Search filter, newest first (ties by title), incoming requests in front. */
export function orderChats(chats: Chat[], search: string, collator?: Intl.Collator): Chat[] {
  const cmp = collator ?? new Intl.Collator();
  let needle = search.trim().toLowerCase();
  if (needle.startsWith('@')) needle = needle.slice(1);
  const kept = chats.filter((c) => text(c.title).toLowerCase().includes(needle));
  kept.sort((a, b) => lastTs(b) - lastTs(a) || cmp.compare(text(a.title), text(b.title)));
  return [...kept.filter((c) => c.state === 'pending-in'), ...kept.filter((c) => c.state !== 'pending-in')];
}

/** A handle split at its first ".": kat.chat.example -> kat / chat.example. */
export function handleParts(handle: string): { name: string; domain: string } {
  const dot = handle.indexOf('.');
  return dot < 0 ? { name: handle, domain: '' } : { name: handle.slice(0, dot), domain: handle.slice(dot + 1) };
}

/** The row's name: nickname, profile name, the handle (domain dimmed), else the title. */
export function rowName(chat: Chat): { name: string; domain: string } {
  const nickname = text(chat.nickname);
  if (nickname) return { name: nickname, domain: '' };
  const profile = text(chat.profile_name);
  if (profile) return { name: profile, domain: '' };
  const handle = text(chat.handle);
  if (handle) return handleParts(handle);
  return { name: text(chat.title), domain: '' };
}

/** The second line of a row; the first rule that matches wins. */
export function statusText(chat: Chat): string {
  const last = chat.last && typeof chat.last === 'object' ? chat.last : null;
  if (chat.state === 'pending-in') return 'Wants to add you';
  if (chat.state === 'pending-out') return 'Request sent';
  if (chat.state === 'blocked') return 'Blocked';
  if (!chat.chat_ready && !last) return 'Setting up encryption…';
  if (chat.stuck && !chat.left) return "Can't change members: re-create it";
  if (chat.receipt_question) return 'Asked for read receipts';
  if (last) {
    const from = text(last.from_handle);
    const addWho = text(last.add_who);
    if (addWho) return `${last.outgoing ? 'You' : '@' + from} asked to add @${addWho}`;
    const body = last.deleted
      ? 'Message deleted'
      : last.unsupported
        ? 'Unsupported message'
        : plainText(text(last.body));
    if (last.system) return body;
    if (last.outgoing) return `You: ${body}`;
    if (chat.kind === 'group') return `${handleParts(from).name}: ${body}`;
    return body;
  }
  return chat.kind === 'group' ? 'No messages yet' : 'Say hi';
}

const DAY_MS = 86_400_000;

/** The row's time of the last message (ts in seconds): today, the last 7 days, else the date. */
export function rowTime(tsSeconds: number, now: Date = new Date(), locale?: string): string {
  if (!Number.isFinite(tsSeconds) || tsSeconds <= 0) return '';
  const at = new Date(tsSeconds * 1000);
  const sameDay =
    at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  if (sameDay) return at.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  if (now.getTime() - at.getTime() < 7 * DAY_MS && at.getTime() <= now.getTime()) {
    return at.toLocaleDateString(locale, { weekday: 'short' });
  }
  return at.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

/** A chat's unread count as the badges see it: none while it is open in a focused window. */
export function shownUnread(chat: Chat, open: string | null, focused: boolean): number {
  if (focused && open !== null && chat.chat === open) return 0;
  return count(chat.unread);
}

/** The row's badge: the count, "999+" above 999. */
export function badgeText(n: number): string {
  return n > 999 ? '999+' : String(n);
}

/** The rail's badges: the count, "99+" above 99. */
export function railBadgeText(n: number): string {
  return n > 99 ? '99+' : String(n);
}

/** The text shown when the list is empty. */
export function emptyText(search: string): string {
  return search.trim() ? 'No chats match.' : 'Nobody yet. Add someone, or make an invite code.';
}

/** The presence names as the page shows them. */
export const presenceNames: Record<string, string> = {
  available: 'Available',
  online: 'Online',
  away: 'Away',
  busy: 'Busy',
  offline: 'Offline',
};

/** The statistics footer's age of the open stream: 45s, 12m, 3h 5m. */
export function ageText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

/** The homeserver's host: the server address without scheme and path. */
export function serverHost(server: string): string {
  return server.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/[/?#].*$/, '');
}

/** A round trip for the footer: "42 ms", or the dash while unknown. */
export function rttText(rtt: number | null | undefined, unit = true): string {
  if (typeof rtt !== 'number' || !Number.isFinite(rtt)) return unit ? '— ms' : '—';
  return `${Math.round(rtt)} ms`;
}

// Texts and rules of the page's desktop notifications, and the unread total behind the window
// badge and the tray.
import { plainText } from '$lib/markup';
import type { AccountEntry, Chat, UpdateObject } from '$lib/types';

export interface NotifyArgs {
  title: string;
  body: string;
  chat: string | null;
  account: string | null;
  silent: boolean;
}

/** The preferences notifications read. */
export interface NotifyPrefs {
  notify: boolean;
  notifyText: boolean;
  notifySound: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const BODY_LIMIT = 200;

/** Cut to at most n characters, never inside a character made of two code units. */
export function cut(s: string, n = BODY_LIMIT): string {
  const chars = Array.from(s);
  return chars.length <= n ? s : chars.slice(0, n).join('');
}

/** The first label of a handle: kat of kat.chat.example. */
export function firstLabel(handle: string): string {
  const dot = handle.indexOf('.');
  return dot < 0 ? handle : handle.slice(0, dot);
}

/** Who a message notification names: a contact by nickname or profile name, else the handle's first label. */
export function senderName(chat: Chat | undefined, fromHandle: string): string {
  if (chat?.kind === 'direct') {
    const nick = text(chat.nickname);
    if (nick) return nick;
    const profile = text(chat.profile_name);
    if (profile) return profile;
  }
  return firstLabel(fromHandle);
}

function bodyText(prefs: NotifyPrefs, body: unknown): string {
  return prefs.notifyText ? cut(plainText(text(body))) : 'New message';
}

export interface ActiveContext {
  prefs: NotifyPrefs;
  dnd: boolean;
  focused: boolean;
  open: string | null;
  isMuted: (chat: string) => boolean;
}

/** The notification of a "message" update of the active account, or null when none is due. */
export function messageNotification(
  update: UpdateObject,
  chat: Chat | undefined,
  ctx: ActiveContext,
): NotifyArgs | null {
  const key = text(update.chat);
  if (!key || !ctx.prefs.notify || ctx.dnd || ctx.isMuted(key)) return null;
  if (ctx.focused && ctx.open === key) return null;
  const name = senderName(chat, text(update.from));
  const title = chat?.kind === 'group' ? `${name} in ${text(chat.title)}` : name;
  return { title, body: bodyText(ctx.prefs, update.body), chat: key, account: null, silent: !ctx.prefs.notifySound };
}

/** The notification of an incoming contact request on the active account. */
export function contactRequestNotification(update: UpdateObject, ctx: ActiveContext): NotifyArgs | null {
  const handle = text(update.handle);
  if (!handle || !ctx.prefs.notify || ctx.dnd || ctx.focused) return null;
  return { title: '@' + handle, body: 'Wants to add you', chat: null, account: null, silent: !ctx.prefs.notifySound };
}

export interface BackgroundContext {
  prefs: NotifyPrefs;
  dnd: boolean;
  isMuted: (chat: string) => boolean;
}

/** The notifications of a "corvane://background" payload (another account's updates). */
export function backgroundNotifications(payload: unknown, ctx: BackgroundContext): NotifyArgs[] {
  if (!payload || typeof payload !== 'object') return [];
  const p = payload as { handle?: unknown; updates?: unknown };
  const account = text(p.handle);
  if (!account || !Array.isArray(p.updates) || !ctx.prefs.notify || ctx.dnd) return [];
  const silent = !ctx.prefs.notifySound;
  const out: NotifyArgs[] = [];
  for (const u of p.updates as unknown[]) {
    if (!u || typeof u !== 'object') continue;
    const update = u as UpdateObject;
    const chat = text(update.chat);
    if (chat && ctx.isMuted(chat)) continue;
    const base = { chat: null, account, silent };
    if (update.kind === 'message') {
      out.push({ ...base, title: `${firstLabel(text(update.from))}, to @${account}`, body: bodyText(ctx.prefs, update.body) });
    } else if (update.kind === 'contact-request' && text(update.handle)) {
      out.push({ ...base, title: '@' + account, body: `@${text(update.handle)} wants to add you. Switch to this account to answer.` });
    } else if (update.kind === 'call' && update.state === 'ringing') {
      out.push({ ...base, title: '@' + account, body: 'Incoming call. Switch to this account to answer.' });
    }
  }
  return out;
}

const count = (v: unknown): number =>
  typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;

/** The badge and tray count: the list's unread (none for the chat open in a focused window) plus the other accounts'. */
export function unreadTotal(chats: Chat[], accounts: AccountEntry[], open: string | null, focused: boolean): number {
  let total = 0;
  for (const c of chats) if (!(focused && open !== null && c.chat === open)) total += count(c.unread);
  for (const a of accounts) if (!a.active) total += count(a.unread);
  return total;
}

/** The other accounts' unread sum, for the badge on the own picture. */
export function otherAccountsUnread(accounts: AccountEntry[]): number {
  let total = 0;
  for (const a of accounts) if (!a.active) total += count(a.unread);
  return total;
}

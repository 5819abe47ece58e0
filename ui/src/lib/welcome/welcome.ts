// The values the Welcome screen derives from what the person typed and from the shell's
// answers. Pure, so the rules can be checked without a page.

import type { AccountEntry, Me } from '$lib/types';

export type Step = 'start' | 'create' | 'words' | 'link' | 'waiting' | 'recover' | 'import';

export const titles: Record<Step, string> = {
  start: 'Corvane',
  create: 'Create an account',
  words: 'Write down your recovery code',
  link: 'Sign in with another device',
  waiting: 'Approve this device',
  recover: 'Recover your account',
  import: 'Use a profile folder',
};

const scheme = /^https?:\/\//i;

/** The homeserver field as the commands take it: trimmed, with "https://" unless it names a scheme. */
export function serverUrl(field: string): string {
  const t = field.trim();
  return scheme.test(t) ? t : `https://${t}`;
}

/** The host part of the homeserver field, for handles shown as examples. */
export function hostOf(field: string): string {
  const host = field.trim().replace(scheme, '').split('/')[0];
  return host === '' ? 'chat.example' : host;
}

/**
 * The "You'll be …" handle under the name field: the name on the domain the server gives its
 * handles, once it has said (`handles`), else on the host as typed.
 */
export function futureHandle(name: string, server: string, handles?: string | null): string {
  const n = name.toLowerCase();
  return `@${n === '' ? 'name' : n}.${handles ? handles : hostOf(server)}`;
}

/** What a server says it is called (`server_info`), or null when the answer isn't that. */
export interface ServerNames {
  name: string;
  handles: string;
}

export function serverNames(answer: unknown): ServerNames | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.name !== 'string' || a.name === '' || typeof a.handles !== 'string' || a.handles === '') return null;
  return { name: a.name, handles: a.handles };
}

/** The sentence shown for a server that couldn't be reached; the core's own text goes beneath it. */
export const unreachableText = "Couldn't reach that server. Check the address and your connection.";

/**
 * Whether a failure is the network's rather than the server's: the transport's errors (no such
 * host, no connection, no answer in time) come as "transport: …", after the step that met them.
 */
export function isUnreachable(error: string): boolean {
  return /(^|: )transport: /.test(error);
}

/** Names are letters, digits and "-"; the field's pattern attribute carries the same rule. */
export const namePattern = '[A-Za-z0-9\\-]+';

/** The shell's account list entries that are signed in, in their order; anything malformed is left out. */
export function signedIn(list: unknown): Me[] {
  if (!Array.isArray(list)) return [];
  const out: Me[] = [];
  for (const entry of list as AccountEntry[]) {
    const me = entry && typeof entry === 'object' ? entry.me : null;
    if (me && typeof me === 'object' && typeof me.handle === 'string' && me.handle !== '') out.push(me);
  }
  return out;
}

/** The text of the button that leaves "Add an account" again, or null when nobody is signed in. */
export function backText(accounts: Me[]): string | null {
  if (accounts.length === 0) return null;
  const more = accounts.length - 1;
  return `Back to @${accounts[0].handle}${more > 0 ? ` and ${more} more` : ''}`;
}

/** The recovery words with their numbers from 1, in reading order. */
export function numberedWords(words: string): { n: number; word: string }[] {
  return words
    .split(' ')
    .filter((w) => w !== '')
    .map((word, i) => ({ n: i + 1, word }));
}

/** The confirmation code typed on the waiting step is complete enough to send. */
export function codeReady(code: string): boolean {
  return code.trim().length >= 8;
}

/** The link state as the screen uses it, or null when the answer isn't one. */
export interface LinkState {
  handle: string;
  code: string;
  qr: string | null;
}

export function linkState(answer: unknown): LinkState | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.handle !== 'string' || typeof a.code !== 'string') return null;
  return { handle: a.handle, code: a.code, qr: typeof a.qr === 'string' && a.qr !== '' ? a.qr : null };
}

/** The QR drawing as an image address, so the core's SVG is never parsed as part of the page. */
export function qrImage(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

/** An account answer the Shell can open with, or null. */
export function asMe(answer: unknown): Me | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.handle !== 'string' || typeof a.id !== 'string') return null;
  return { handle: a.handle, id: a.id, server: typeof a.server === 'string' ? a.server : '' };
}

// The page set up with one chat for the tests of the sheets about a person: the profile sheet,
// the verification panels and the report dialog. The chat lives in `window.chat`, so a test can
// change it and emit an update to have the page read it again.
import type { Page } from '@playwright/test';

type Msg = Record<string, unknown>;
export interface Setup {
  chat: Record<string, unknown>;
  // Messages as [id, from ('me' or a handle), minutes after today 10:00, body, extra]
  rows: [string, string, number, string, Msg?][];
  // The answer of `profile` for the contact; absent: null.
  profile?: unknown;
}

export const KAT = 'kat.chat.example';
export const CHAT = 'd:kat';
export const base = {
  chat: CHAT, kind: 'direct', title: KAT, handle: KAT, state: 'contact', chat_ready: true, unread: 0,
  profile_name: 'Kat', peer: 'kat-id', left: false, send_receipts: null, verified: false, verifying: false,
};

export function setup(arg: Setup) {
  const today = new Date();
  today.setHours(10, 0, 0, 0);
  const at = (min: number) => Math.floor(today.getTime() / 1000) + min * 60;
  const all: Msg[] = [];
  for (const [id, from, min, body, extra] of arg.rows) {
    const mine = from === 'me';
    all.push({ id, from: mine ? 'me-id' : `${from}-id`, from_handle: mine ? 'ana.chat.example' : from, outgoing: mine,
      ts: at(min), body, reactions: [], read_by: [], ...(extra ?? {}) });
  }
  (window as any).chat = arg.chat;
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => [{ ...(window as any).chat, last: all[all.length - 1] ?? null }]);
  fake.on('history_page', ({ end }) => {
    const stop = end ?? all.length;
    const start = Math.max(0, stop - 100);
    return { messages: all.slice(start, stop), start, total: all.length };
  });
  fake.on('profile', ({ id }) => (id === (window as any).chat.peer ? (arg.profile ?? null) : null));
}

/** Opens the app with `arg` and the chat in it; answers the messages' list. */
export async function open(page: Page, openApp: any, arg: Setup) {
  await openApp(setup, arg);
  await page.locator(`button[data-chat="${arg.chat.chat ?? CHAT}"]`).click();
  const log = page.getByRole('log', { name: 'Messages' });
  await log.waitFor();
  return log;
}

export const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);

/** A click on the dimmed backdrop, away from any sheet. */
export async function clickBackdrop(page: Page) {
  await page.mouse.click(6, 790);
}

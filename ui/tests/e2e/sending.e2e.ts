// Own messages on their way out, as the core tells them, in the built page with a stand-in for
// the native side. The stand-in keeps its chat in the tab's session storage, so a new load of
// the page (the program started again) finds the same history, with an empty page outbox.
import { test, expect } from './fixture';
import type { Locator, Page } from '@playwright/test';

type Msg = Record<string, unknown>;
interface Setup {
  chat: string;
  handle: string;
  // Messages as [id, from ('me' or a handle), minutes after today 10:00, body, extra]
  rows: [string, string, number, string, Msg?][];
}

const KAT = 'kat.chat.example';
const CHAT = 'd:kat';

// Runs in the page: it sees nothing of this file but `arg`.
function setup(arg: Setup) {
  const STORE = 'corvane-test-core';
  const today = new Date();
  today.setHours(10, 0, 0, 0);
  const at = (min: number) => Math.floor(today.getTime() / 1000) + min * 60;
  const saved = sessionStorage.getItem(STORE);
  const all: Msg[] = saved ? JSON.parse(saved) : arg.rows.map(([id, from, min, body, extra]) => {
    const mine = from === 'me';
    return { id, from: mine ? 'me-id' : `${from}-id`, from_handle: mine ? 'ana.chat.example' : from, outgoing: mine,
      ts: at(min), body, reactions: [], read_by: [], ...(extra ?? {}) };
  });
  const save = () => sessionStorage.setItem(STORE, JSON.stringify(all));
  save();
  const w = window as any;
  // The core's next pass: a message that was sending is sent, or not sent with its reason.
  w.settle = (id: string, state: string, why = '') => {
    const m = all.find((x) => x.id === id);
    if (!m) throw new Error(`no message ${id}`);
    m.send_state = state;
    m.send_error = why;
    save();
  };
  // While `holdHistory` is set, history pages wait for `releaseHistory()`.
  const held: (() => void)[] = [];
  w.holdHistory = false;
  w.releaseHistory = () => { w.holdHistory = false; held.splice(0).forEach((go) => go()); };
  // Each send waits for the test; answering it is the core taking the message.
  w.sends = [];
  w.take = () => {
    const { args, done } = w.sends.shift();
    all.push({ id: `new${all.length}`, from: 'me-id', from_handle: 'ana.chat.example', outgoing: true,
      ts: Math.floor(Date.now() / 1000), body: args.text, reactions: [], read_by: [],
      send_state: 'sending', send_error: '' });
    save();
    done(null);
  };
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => [{
    chat: arg.chat, kind: 'direct', title: arg.handle, handle: arg.handle, state: 'contact', chat_ready: true, unread: 0,
    profile_name: 'Kat', peer: 'kat-id', left: false, send_receipts: null, last: all[all.length - 1] ?? null,
  }]);
  fake.on('history_page', async ({ end }) => {
    if (w.holdHistory) await new Promise<void>((go) => held.push(go));
    const stop = end ?? all.length;
    const start = Math.max(0, stop - 100);
    return { messages: all.slice(start, stop), start, total: all.length };
  });
  fake.on('send', (args) => new Promise((done) => w.sends.push({ args, done })));
}

async function open(page: Page) {
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  const log = page.getByRole('log', { name: 'Messages' });
  await expect(log).toBeVisible();
  return log;
}

/** The message of the list whose body is `body`. */
const message = (log: Locator, body: string) => log.locator('.msg').filter({ hasText: body });

/** Checks what each message of the list shows of its way out. */
async function expectStates(log: Locator, want: [string, 'sent' | 'sending' | 'not-sent', string?][]) {
  for (const [body, state, text] of want) {
    const m = message(log, body);
    await expect(m, body).toHaveCount(1);
    if (state === 'sent') {
      await expect(m, body).not.toHaveAttribute('data-send-state');
      await expect(m.locator('.send-state'), body).toHaveCount(0);
    } else {
      await expect(m, body).toHaveAttribute('data-send-state', state);
      await expect(m.locator('.send-state'), body).toHaveText(text!);
    }
  }
}

const ROWS: Setup['rows'] = [
  ['m1', 'me', 0, 'delivered fine', { send_state: 'sent', send_error: '' }],
  ['m2', KAT, 1, 'hello Ana', { send_state: 'sent', send_error: '' }],
  ['m3', 'me', 2, 'written before the old core', {}],
  ['m4', 'me', 3, 'still on its way', { send_state: 'sending', send_error: '' }],
  ['m5', 'me', 4, 'the big one', { send_state: 'not-sent', send_error: 'the server refused it: too large' }],
  ['m6', 'me', 5, 'the last try', { send_state: 'sending', send_error: '' }],
];

test('own messages show sending and not sent from the core, after a restart too, until a pass settles them',
  async ({ page, openApp }) => {
    await openApp(setup, { chat: CHAT, handle: KAT, rows: ROWS });
    let log = await open(page);
    const before: Parameters<typeof expectStates>[1] = [
      ['delivered fine', 'sent'],
      ['hello Ana', 'sent'],
      ['written before the old core', 'sent'],
      ['still on its way', 'sending', 'Sending...'],
      ['the big one', 'not-sent', 'Not sent: the server refused it: too large'],
      ['the last try', 'sending', 'Sending...'],
    ];
    await expectStates(log, before);
    await expect(page.getByRole('list', { name: 'Outbox' })).toHaveCount(0);

    // The program starts again: nothing of the page is left but what the core keeps.
    await page.reload();
    log = await open(page);
    await expectStates(log, before);
    await expect(page.getByRole('list', { name: 'Outbox' })).toHaveCount(0);

    // A pass settles both sending ones and tells the chat changed; nobody touches the page.
    await page.evaluate((chat) => {
      const w = window as any;
      w.settle('m4', 'sent');
      w.settle('m6', 'not-sent', 'no answer from the server');
      fake.emit('corvane://updates', [{ kind: 'chat-event', chat }]);
    }, CHAT);
    await expectStates(log, [
      ['still on its way', 'sent'],
      ['the last try', 'not-sent', 'Not sent: no answer from the server'],
      ['the big one', 'not-sent', 'Not sent: the server refused it: too large'],
      ['delivered fine', 'sent'],
    ]);
  });

test('a message the core took moves from the outbox into the list once, as sending', async ({ page, openApp }) => {
  await openApp(setup, { chat: CHAT, handle: KAT, rows: ROWS.slice(0, 2) });
  const log = await open(page);
  await expect(message(log, 'hello Ana')).toBeVisible();
  // From here on, every change of the list notes how often the new message shows in it.
  await log.evaluate((el) => {
    const w = window as any;
    w.seen = [] as number[];
    const count = () => {
      const n = [...el.querySelectorAll('.msg, [aria-label="Outbox"] > li')]
        .filter((m) => (m.textContent ?? '').includes('see you at eight')).length;
      if (w.seen.at(-1) !== n) w.seen.push(n);
    };
    count();
    new MutationObserver(count).observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
  });

  const field = page.getByRole('textbox', { name: 'Message Kat' });
  await field.fill('see you at eight');
  await field.press('Enter');
  const outbox = page.getByRole('list', { name: 'Outbox' });
  await expect(outbox.getByRole('listitem').filter({ hasText: 'see you at eight' })).toContainText('Sending');
  await expect.poll(() => page.evaluate(() => (window as any).sends.length)).toBe(1);

  // The core takes it (the send answers null) while the history the chat then asks for waits.
  const asked = (await page.evaluate(() => fake.named('history_page'))).length;
  await page.evaluate(() => {
    const w = window as any;
    w.holdHistory = true;
    w.take();
  });
  await expect.poll(async () => (await page.evaluate(() => fake.named('history_page'))).length)
    .toBeGreaterThan(asked);
  // Until that page is in, the outbox still shows it, and only the outbox.
  await expect(outbox.getByRole('listitem').filter({ hasText: 'see you at eight' })).toContainText('Sending');
  await expect(message(log, 'see you at eight')).toHaveCount(0);

  await page.evaluate(() => (window as any).releaseHistory());
  await expect(outbox).toHaveCount(0);
  await expectStates(log, [['see you at eight', 'sending', 'Sending...']]);
  // Never twice, never gone on the way.
  expect(await page.evaluate(() => (window as any).seen)).toEqual([0, 1]);
  expect((await page.evaluate(() => fake.named('send'))).map((a: { text: string }) => a.text))
    .toEqual(['see you at eight']);
});

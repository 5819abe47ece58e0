// The chat view in the built page, with a stand-in for the native side: chats and history
// pages come from the test, the user's clicks and the emitted updates go the real way.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

type Msg = Record<string, unknown>;
interface Setup {
  chat: Record<string, unknown>;
  // Messages as [id, from ('me' or a handle), minutes after today 10:00 (negative: earlier), body, extra]
  rows: [string, string, number, string, Msg?][];
  // Messages before the rows: "older 0" .. "older {n-1}", one a minute, starting two days back.
  older?: number;
  // Minutes between the older messages; then they end just before the rows instead.
  olderEvery?: number;
  // Older pages wait until the test calls window.release(); so does every earlier page while
  // window.holding is true.
  holdOlder?: boolean;
}

const KAT = 'kat.chat.example';
const CHAT = 'd:kat';
const base = {
  chat: CHAT, kind: 'direct', title: KAT, handle: KAT, state: 'contact', chat_ready: true, unread: 0,
  profile_name: 'Kat', peer: 'kat-id', left: false, send_receipts: null,
};

function setup(arg: Setup) {
  const today = new Date();
  today.setHours(10, 0, 0, 0);
  const at = (min: number) => Math.floor(today.getTime() / 1000) + min * 60;
  const all: Msg[] = [];
  const every = (arg.olderEvery ?? 1) * 60;
  const firstOlder = arg.olderEvery ? at(-1) - (arg.older ?? 0) * every : at(-48 * 60);
  for (let i = 0; i < (arg.older ?? 0); i++)
    all.push({ id: `o${i}`, from: 'kat-id', from_handle: 'kat.chat.example', outgoing: false, ts: firstOlder + i * every, body: `older ${i}` });
  for (const [id, from, min, body, extra] of arg.rows) {
    const mine = from === 'me';
    all.push({ id, from: mine ? 'me-id' : `${from}-id`, from_handle: mine ? 'ana.chat.example' : from, outgoing: mine,
      ts: at(min), body, reactions: [], read_by: [], ...(extra ?? {}) });
  }
  (window as any).all = all;
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => [{ ...arg.chat, last: all[all.length - 1] ?? null }]);
  const held: (() => void)[] = [];
  (window as any).release = () => held.splice(0).forEach((go) => go());
  fake.on('history_page', async ({ end }) => {
    if (end !== null && (arg.holdOlder || (window as any).holding)) await new Promise<void>((go) => held.push(go));
    const stop = end ?? all.length;
    const start = Math.max(0, stop - 100);
    return { messages: all.slice(start, stop), start, total: all.length };
  });
}

async function open(page: Page, openApp: any, arg: Setup) {
  await openApp(setup, arg);
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  const log = page.getByRole('log', { name: 'Messages' });
  await expect(log).toBeVisible();
  return log;
}

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);

test('older history loads when the list is scrolled to the top, keeping what was shown', async ({ page, openApp }) => {
  const log = await open(page, openApp, {
    chat: base, older: 240, holdOlder: true, rows: [['last', KAT, 0, 'the newest one']],
  });
  await expect(log.getByText('the newest one')).toBeVisible();
  await expect(log.getByText('Loading earlier messages')).toBeAttached();
  await expect(log.getByText('older 141', { exact: true })).toBeAttached();
  await expect(log.getByText('older 140', { exact: true })).toHaveCount(0);
  await log.hover();
  await expect.poll(async () => {
    await page.mouse.wheel(0, -4000);
    return (await named(page, 'history_page')).map((a: { end: number | null }) => a.end);
  }).toContain(141);
  // The page is held: what shows now must stay where it is once the page is put in front.
  const shown = log.getByText('older 150', { exact: true });
  const before = (await shown.boundingBox())!.y;
  await page.evaluate(() => (window as any).release());
  await expect(log.getByText('older 41', { exact: true })).toBeAttached();
  expect(Math.abs((await shown.boundingBox())!.y - before)).toBeLessThan(2);
  // Further up, the rest loads once and the waiting line goes.
  await expect.poll(async () => {
    await page.mouse.wheel(0, -4000);
    await page.evaluate(() => (window as any).release());
    return log.getByText('older 0', { exact: true }).count();
  }).toBe(1);
  await expect(log.getByText('Loading earlier messages')).toHaveCount(0);
  const ends = (await named(page, 'history_page')).map((a: { end: number | null }) => a.end);
  expect(ends.filter((e: number | null) => e !== null)).toEqual([141, 41]);
});

// ---- A long history: the list holds a few pages around the screen ---------------------------

const LONG: Setup = {
  chat: { ...base, unread: 20 }, older: 9999, olderEvery: 7, rows: [['last', KAT, 0, 'the newest one']],
};

/** What the list shows: its element count and, in order, the numbers of the older messages. */
function snapshot(log: ReturnType<Page['getByRole']>) {
  return log.evaluate((el) => ({
    elements: el.querySelectorAll('*').length,
    numbers: [...el.querySelectorAll('.msg .text')].map((t) => /^older (\d+)$/.exec(t.textContent ?? '')?.[1])
      .filter((n) => n !== undefined).map(Number),
  }));
}

function consecutive(numbers: number[]): boolean {
  return numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1);
}

/** A message on screen, by number, and where it is. */
async function onScreen(log: ReturnType<Page['getByRole']>) {
  const n = await log.evaluate((el) => {
    const top = el.getBoundingClientRect().top + 40;
    const t = [...el.querySelectorAll('.msg .text')].find((m) => m.getBoundingClientRect().top > top);
    return t?.textContent ?? '';
  });
  const at = log.getByText(n, { exact: true });
  return { at, y: (await at.boundingBox())!.y };
}

test('scrolling back through a long history keeps the page small, and forward again shows every message in order',
  async ({ page, openApp }) => {
    test.setTimeout(600_000);
    const log = await open(page, openApp, LONG);
    await expect(log.getByText('older 9980', { exact: true })).toBeVisible();
    const opened = (await snapshot(log)).elements;
    let most = 0;
    // Back to the first message, a page at a time.
    await expect.poll(async () => {
      await log.evaluate((el) => { el.scrollTop = 0; });
      const s = await snapshot(log);
      most = Math.max(most, s.elements);
      expect(consecutive(s.numbers), `in order: ${s.numbers[0]}..`).toBe(true);
      return s.numbers[0];
    }, { timeout: 480_000, intervals: [50] }).toBe(0);
    await expect(log.getByText('Loading earlier messages')).toHaveCount(0);
    // Three pages at most, whatever was scrolled through.
    expect(most).toBeLessThan(opened * 4);
    const first = (await snapshot(log)).numbers;
    expect(first.length).toBeLessThanOrEqual(300);

    // Forward again: every message comes back, in order, with no gap between what was shown.
    let last = first.at(-1)!;
    await expect.poll(async () => {
      await log.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      const s = await snapshot(log);
      most = Math.max(most, s.elements);
      expect(consecutive(s.numbers)).toBe(true);
      expect(s.numbers[0], `no gap after ${last}`).toBeLessThanOrEqual(last + 1);
      last = Math.max(last, s.numbers.at(-1) ?? -1);
      return last;
    }, { timeout: 480_000, intervals: [50] }).toBe(9998);
    await log.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await expect(log.getByText('the newest one')).toBeInViewport();
    expect(most).toBeLessThan(opened * 4);
    // The unread divider is back where it was.
    const order = await log.locator('[role=separator], .msg').allTextContents();
    expect(order[order.findIndex((t) => t.includes('older 9980')) - 1]).toBe('New messages');
    // Each page was fetched once on the way back and, once dropped, again on the way forward.
    const ends = (await named(page, 'history_page')).map((a: { end: number | null }) => a.end).filter((e: number | null) => e !== null);
    const back = Array.from({ length: 99 }, (_, i) => 9900 - i * 100);
    const forward = Array.from({ length: 97 }, (_, i) => 400 + i * 100);
    expect(ends).toEqual([...back, ...forward]);
  });

test('pages put in front or dropped far back move nothing on screen, and the newest is a jump away',
  async ({ page, openApp }) => {
    test.setTimeout(300_000);
    const log = await open(page, openApp, LONG);
    await expect(log.getByText('older 9980', { exact: true })).toBeVisible();
    // Five pages back: the list holds three and has dropped the newest.
    await expect.poll(async () => {
      await log.evaluate((el) => { el.scrollTop = 0; });
      return (await snapshot(log)).numbers[0];
    }, { timeout: 240_000, intervals: [50] }).toBeLessThanOrEqual(9500);
    await expect(log.getByText('the newest one')).toHaveCount(0);
    for (const towards of ['older', 'newer'] as const) {
      await page.evaluate(() => { (window as any).holding = true; });
      const asked = (await named(page, 'history_page')).length;
      const before = (await snapshot(log)).numbers;
      await log.evaluate((el, up) => { el.scrollTop = up ? 100 : el.scrollHeight - el.clientHeight - 100; }, towards === 'older');
      await expect.poll(async () => (await named(page, 'history_page')).length).toBe(asked + 1);
      // The page is held: what shows now must stay where it is once it is put in.
      const shown = await onScreen(log);
      await page.evaluate(() => { (window as any).holding = false; (window as any).release(); });
      await expect.poll(async () => (await snapshot(log)).numbers[0]).not.toBe(before[0]);
      const after = (await snapshot(log)).numbers;
      expect(after.length).toBe(300);
      expect(towards === 'older' ? after[0] < before[0] : after[0] > before[0]).toBe(true);
      expect(Math.abs((await shown.at.boundingBox())!.y - shown.y), towards).toBeLessThan(2);
    }
    // "Jump to the newest message" brings the newest page back.
    await page.getByRole('button', { name: 'Jump to the newest message' }).click();
    await expect(log.getByText('the newest one')).toBeInViewport();
    expect((await snapshot(log)).numbers.at(-1)).toBe(9998);
    await expect(page.getByRole('button', { name: 'Jump to the newest message' })).toHaveCount(0);
  });

test('day and "New messages" dividers and runs', async ({ page, openApp }) => {
  const log = await open(page, openApp, {
    chat: { ...base, unread: 2 },
    rows: [
      ['y1', KAT, -24 * 60, 'from yesterday'],
      ['a', KAT, 0, 'one'],
      ['b', KAT, 5, 'two, 300 s later'],
      ['c', 'me', 6, 'mine'],
      ['d', KAT, 7, 'three'],
      ['e', KAT, 12, 'four, still unread'],
      ['f', KAT, 20, 'five, after a gap'],
    ],
  });
  await expect(log.getByText('five, after a gap')).toBeVisible();
  const separators = log.getByRole('separator');
  await expect(separators).toHaveText(['Yesterday', 'Today', 'New messages']);
  // The divider sits before "four": the second unread from the newest.
  const order = await log.locator('[role=separator], .msg').allTextContents();
  const at = (s: string) => order.findIndex((t) => t.includes(s));
  expect(at('New messages')).toBe(at('four, still unread') - 1);
  // Runs: yesterday | one+two | mine | three | four (after the divider) | five (8 min later).
  const runs = log.locator('.run');
  await expect(runs).toHaveCount(6);
  await expect(runs.nth(1).locator('.msg')).toHaveCount(2);
  await expect(runs.nth(2).getByText('You', { exact: true })).toBeVisible();
  await expect.poll(() => named(page, 'mark_seen')).toEqual([{ chat: CHAT }]);
});

test('a reaction chip toggles the own reaction, and the grid adds one', async ({ page, openApp }) => {
  const log = await open(page, openApp, {
    chat: base,
    rows: [['m1', KAT, 0, 'react to me', { reactions: [{ emoji: '🩷', count: 2, mine: true, who: ['ana.chat.example', KAT] }] }]],
  });
  const chip = log.getByRole('button', { name: /2/ }).filter({ has: page.locator('.count') });
  await expect(chip).toHaveAttribute('title', `@ana.chat.example, @${KAT}`);
  await chip.click();
  await expect.poll(() => named(page, 'react')).toEqual([{ chat: CHAT, target: 'm1', emoji: '🩷', remove: true }]);

  await log.getByText('react to me').hover();
  await log.getByRole('button', { name: 'React' }).click();
  const grid = log.getByRole('menu', { name: 'Reactions' });
  await expect(grid.getByRole('menuitem')).toHaveCount(14);
  await grid.getByRole('menuitem').first().click();
  await expect(grid).toHaveCount(0);
  await expect.poll(async () => (await named(page, 'react')).length).toBe(2);
  const second = (await named(page, 'react'))[1];
  expect(second).toMatchObject({ chat: CHAT, target: 'm1', remove: false });
});

test('a message draws its toolbar only while the pointer or focus is on it', async ({ page, openApp }) => {
  const log = await open(page, openApp, {
    chat: base,
    rows: [
      ['m1', KAT, 0, 'first', { reactions: [{ emoji: '🩷', count: 1, mine: false, who: [KAT] }] }],
      ['m2', KAT, 10, 'second'],
    ],
  });
  // Counted in the document, drawn or not.
  const bars = log.locator('[role="toolbar"]');
  await expect(log.getByText('second')).toBeVisible();
  await page.mouse.move(0, 0);
  await expect(bars).toHaveCount(0);
  await log.getByText('second').hover();
  await expect(log.locator('.msg[data-id="m2"]').getByRole('toolbar')).toBeVisible();
  await expect(bars).toHaveCount(1);
  // By keyboard: focus on the reaction chip brings the toolbar of its message, and its buttons
  // are reachable from there.
  await page.mouse.move(0, 0);
  await log.locator('.msg[data-id="m1"] .count').locator('xpath=ancestor::button').focus();
  const first = log.locator('.msg[data-id="m1"]').getByRole('toolbar');
  await expect(first).toBeVisible();
  await page.keyboard.press('Tab');
  await expect(first.getByRole('button', { name: 'React' })).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  await expect(bars).toHaveCount(0);
});

test('deleting asks first and sends delete only on "Delete"', async ({ page, openApp }) => {
  const log = await open(page, openApp, { chat: base, rows: [['m1', 'me', 0, 'regret this']] });
  const message = log.getByText('regret this');
  await message.hover();
  await log.getByRole('button', { name: 'Delete for everyone' }).click();
  await expect(page.getByText('Delete this message for everyone?')).toBeVisible();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await expect(page.getByText('Delete this message for everyone?')).toHaveCount(0);
  expect(await named(page, 'delete')).toEqual([]);

  await message.hover();
  await log.getByRole('button', { name: 'Delete for everyone' }).click();
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await expect.poll(() => named(page, 'delete')).toEqual([{ chat: CHAT, target: 'm1' }]);
  await expect(page.getByText('Delete this message for everyone?')).toHaveCount(0);
});

test('a failing delete keeps the question and shows the failure without "Error: "', async ({ page, openApp }) => {
  const log = await open(page, openApp, { chat: base, rows: [['m1', 'me', 0, 'regret this']] });
  await page.evaluate(() => fake.on('delete', () => { throw new Error('Error: not yours to delete'); }));
  await log.getByText('regret this').hover();
  await log.getByRole('button', { name: 'Delete for everyone' }).click();
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await expect(page.getByRole('status').getByText('not yours to delete', { exact: true })).toBeVisible();
  await expect(page.getByText('Delete this message for everyone?')).toBeVisible();
});

test('an incoming request offers Accept, which sends accept and reads "Accepting" meanwhile', async ({ page, openApp }) => {
  await openApp(setup, { chat: { ...base, state: 'pending-in', chat_ready: false }, rows: [] });
  await page.evaluate(() => {
    fake.on('accept', () => new Promise((done) => { (window as any).finishAccept = done; }));
  });
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  await expect(page.getByText('wants to add you.')).toBeVisible();
  await page.getByRole('button', { name: 'Accept' }).click();
  await expect(page.getByRole('button', { name: 'Accepting' })).toBeDisabled();
  await expect(page.getByRole('button', { name: 'Declining' })).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Decline' })).toBeDisabled();
  await expect(page.getByText('Setting up your encrypted chat with them. This can take a few seconds.')).toBeVisible();
  expect(await named(page, 'accept')).toEqual([{ chat: CHAT }]);
  await page.evaluate(() => (window as any).finishAccept(null));
  await expect(page.getByRole('button', { name: 'Accept' })).toBeEnabled();
});

test('the status line shows who is typing until they stop', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [['m1', KAT, 0, 'hi']] });
  const status = page.locator('.status-line');
  await expect(status).toHaveText('Return to send');
  await page.evaluate((c) => fake.emit('corvane://updates', [{ kind: 'typing', chat: c, from: 'kat.chat.example', on: true }]), CHAT);
  await expect(status).toHaveText('Kat is typing...');
  // Another chat's typing changes nothing here.
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'typing', chat: 'other', from: 'bo.x', on: true }]));
  await page.evaluate((c) => fake.emit('corvane://updates', [{ kind: 'typing', chat: c, from: 'kat.chat.example', on: false }]), CHAT);
  await expect(status).toHaveText('Return to send');
});

test('a reply to a message this device never had ends with the info line', async ({ page, openApp }) => {
  const log = await open(page, openApp, { chat: base, rows: [['m1', KAT, 0, 'about that', { reply: 'lost' }]] });
  const quote = log.getByRole('button', { name: 'A message' });
  await expect(quote).toHaveAttribute('title', 'Show the message this replies to');
  await quote.click();
  await expect(page.locator('.status-line')).toContainText("That message isn't on this device.");
});

for (const [unread, atDivider] of [[9, true], [8, false]] as const) {
  test(`opening with ${unread} unread starts ${atDivider ? 'at the divider' : 'at the bottom'}`, async ({ page, openApp }) => {
    const tall = 'a line\nanother line\na third line\na fourth line';
    const rows: Setup['rows'] = Array.from({ length: 40 }, (_, i) => [`m${i}`, KAT, i * 10 - 400, `message ${i}\n${tall}`]);
    const log = await open(page, openApp, { chat: { ...base, unread }, rows });
    const divider = log.getByRole('separator').filter({ hasText: 'New messages' });
    await expect(divider).toBeAttached();
    const newest = log.getByText('message 39', { exact: false });
    if (atDivider) {
      await expect(divider).toBeInViewport();
      await expect(newest).not.toBeInViewport();
    } else {
      await expect(newest).toBeInViewport();
      await expect(divider).not.toBeInViewport();
    }
  });
}

test('an admin answers a request to add someone in a group', async ({ page, openApp }) => {
  const group = { ...base, kind: 'group', title: 'Band', handle: null, peer: null, group: { people: 3, admin: true } };
  const log = await open(page, openApp, {
    chat: group,
    rows: [
      ['r1', 'bo.chat.example', 0, '', { add_who: 'cy.chat.example', add_state: 'open' }],
      ['r2', 'me', 1, '', { add_who: 'dee.chat.example', add_state: 'approved' }],
    ],
  });
  await expect(log.getByText('@bo.chat.example wants to add @cy.chat.example')).toBeVisible();
  await expect(log.getByText('You asked to add @dee.chat.example')).toBeVisible();
  await expect(log.getByText('Approved: adding them…')).toBeVisible();
  await log.getByRole('button', { name: 'Approve' }).click();
  await expect.poll(() => named(page, 'group_answer')).toEqual([{ chat: CHAT, request: 'r1', approve: true }]);
});

// A stuck group says what happened, that messages still work, and offers to re-create it, which
// asks the group-info sheet to open for this group.
const stuckCases = [
  [true, "A change to this group broke the group rules, so this device stopped following who's in it."],
  [false, 'Changes to this group have been failing for over an hour; its server may be down.'],
] as const;
for (const [frozen, why] of stuckCases) {
  test(`a stuck group${frozen ? ' that broke the rules' : ''} says so and offers to re-create it`, async ({ page, openApp }) => {
    const group = {
      ...base, kind: 'group', title: 'Band', handle: null, peer: null, group: { people: 3, admin: true }, stuck: true, frozen,
    };
    const log = await open(page, openApp, { chat: group, rows: [['m1', KAT, 0, 'hi']] });
    await expect(log.getByText('hi')).toBeVisible();
    await expect(page.getByText(why)).toBeVisible();
    await expect(page.getByText("Messages still work. To change who's in it again, re-create the group.")).toBeVisible();
    await page.evaluate(() => {
      (window as any).asked = [];
      window.addEventListener('corvane:open-group-info', (e) => (window as any).asked.push((e as CustomEvent).detail));
    });
    await page.getByRole('button', { name: 'Re-create', exact: true }).click();
    expect(await page.evaluate(() => (window as any).asked)).toEqual([CHAT]);
  });
}

const confirmations = [
  ['Nickname', 'Save', 'set_nickname', { chat: CHAT, name: 'Kitty' }],
  ['Remove contact', 'Remove', 'remove_contact', { chat: CHAT }],
  ['Block', 'Block', 'block', { chat: CHAT }],
] as const;
for (const [item, button, command, args] of confirmations) {
  test(`"${item}" in the options menu asks first, then sends ${command}`, async ({ page, openApp }) => {
    await open(page, openApp, { chat: { ...base, nickname: 'Kit' }, rows: [['m1', KAT, 0, 'hi']] });
    await page.getByRole('button', { name: 'Chat options' }).click();
    await page.getByRole('menuitem', { name: item }).click();
    await expect(page.getByRole('menu', { name: 'Chat options' })).toHaveCount(0);
    if (item === 'Nickname') {
      const field = page.getByRole('textbox', { name: 'Nickname' });
      await expect(field).toHaveValue('Kit');
      await field.fill('Kitty');
    }
    expect(await named(page, command)).toEqual([]);
    const form = page.getByRole('form', { name: button });
    await form.getByRole('button', { name: button, exact: true }).click();
    await expect.poll(() => named(page, command)).toEqual([args]);
    await expect(form).toHaveCount(0);
  });
}

test('muting from the options menu shows when it ends, and unmuting clears it', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [['m1', KAT, 0, 'hi']] });
  const menu = page.getByRole('menu', { name: 'Chat options' });
  await page.getByRole('button', { name: 'Chat options' }).click();
  await menu.getByRole('menuitem', { name: 'Mute for an hour' }).click();
  await page.getByRole('button', { name: 'Chat options' }).click();
  await expect(menu.getByRole('menuitem', { name: /Unmute notifications/ })).toContainText('muted until');
  await menu.getByRole('menuitem', { name: /Unmute notifications/ }).click();
  await page.getByRole('button', { name: 'Chat options' }).click();
  await menu.getByRole('menuitem', { name: 'Mute until I turn it back on' }).click();
  await page.getByRole('button', { name: 'Chat options' }).click();
  await expect(menu.getByRole('menuitem', { name: /Unmute notifications/ })).toHaveText(/muted$/);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('corvane.prefs') ?? '{}'));
  expect(stored.muted).toEqual([CHAT]);
  expect(stored.mutedUntil).toEqual({});
});

// Losing the server and getting it back, in the built page with a stand-in for the native side:
// the pump's "corvane://offline" shows the banner, its "corvane://online" takes it away and
// sends again, once and in the order written, what failed meanwhile.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

const CHAT = 'c-kat';

function setup(chat: string) {
  const w = window as unknown as { held: { text: string; done: (v: unknown) => void; fail: (e: unknown) => void }[] };
  w.held = [];
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => [{
    chat, kind: 'direct', title: 'Kat', handle: 'kat.chat.example', state: 'contact',
    chat_ready: true, unread: 0, profile_name: 'Kat', peer: 'kat-id', left: false,
  }]);
  fake.on('history_page', () => ({ messages: [], start: 0, total: 0 }));
  fake.on('drafts', () => ({}));
  // Each send waits for the test to answer it.
  fake.on('send', (args) => new Promise((done, fail) => w.held.push({ text: args.text, done, fail })));
}

const heldTexts = (page: Page) => page.evaluate(() => (window as any).held.map((h: { text: string }) => h.text));
const sentTexts = (page: Page) => page.evaluate(() => fake.named('send').map((a: { text: string }) => a.text));

async function answerNext(page: Page, failure?: string) {
  await page.evaluate((why) => {
    const next = (window as any).held.shift();
    if (why) next.fail(new Error(why)); else next.done(null);
  }, failure ?? null);
}

async function send(page: Page, text: string) {
  const field = page.getByRole('textbox', { name: 'Message Kat' });
  await field.fill(text);
  await field.press('Enter');
  await expect(field).toHaveValue('');
}

test('back online, the banner goes and what failed is sent again once, in order', async ({ page, openApp }) => {
  await openApp(setup, CHAT);
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  await expect(page.getByRole('textbox', { name: 'Message Kat' })).toBeEnabled();
  const outbox = page.getByRole('list', { name: 'Outbox' });
  const failed = outbox.getByRole('listitem').filter({ hasText: "Couldn't send" });

  // A failure the page never heard of as a lost connection: the pump saying it works changes
  // nothing, and the entry waits for its Retry.
  await send(page, 'before');
  await expect.poll(() => heldTexts(page)).toEqual(['before']);
  await answerNext(page, 'the homeserver is unreachable');
  await expect(failed).toHaveCount(1);
  await page.evaluate(() => fake.emit('corvane://online', null));
  await expect(outbox.getByText('Sending')).toHaveCount(0);
  await failed.getByRole('button', { name: 'Remove' }).click();
  await expect(outbox).toHaveCount(0);

  // The server goes away.
  await page.evaluate(() => fake.emit('corvane://offline', 'connection refused'));
  await expect(page.getByText('No service.')).toBeVisible();
  for (const text of ['one', 'two']) {
    await send(page, text);
    await expect.poll(() => heldTexts(page)).toEqual([text]);
    await answerNext(page, 'the homeserver is unreachable');
  }
  await expect(failed).toHaveCount(2);
  await send(page, 'three'); // still on its way when the server comes back
  await expect.poll(() => heldTexts(page)).toEqual(['three']);
  // Every failed pass says so again; the page is still just offline.
  await page.evaluate(() => fake.emit('corvane://offline', 'connection refused'));

  // It comes back: one "online" for the recovery, and later passes that work say nothing more,
  // but a page that heard two would still send nothing twice.
  await page.evaluate(() => fake.emit('corvane://online', null));
  await expect(page.getByText('No service.')).toHaveCount(0);
  await expect(failed).toHaveCount(0);
  await expect(outbox.getByText('Sending')).toHaveCount(3);
  await page.evaluate(() => fake.emit('corvane://online', null));
  await answerNext(page);
  await expect.poll(() => heldTexts(page)).toEqual(['one']);
  await answerNext(page);
  await expect.poll(() => heldTexts(page)).toEqual(['two']);
  await answerNext(page);
  await expect(outbox).toHaveCount(0);
  expect(await sentTexts(page)).toEqual(['before', 'one', 'two', 'three', 'one', 'two']);

  // A second loss is a second recovery; what fails again waits for it.
  await page.evaluate(() => fake.emit('corvane://offline', 'connection refused'));
  await expect(page.getByText('No service.')).toBeVisible();
  await send(page, 'four');
  await expect.poll(() => heldTexts(page)).toEqual(['four']);
  await answerNext(page, 'the homeserver is unreachable');
  await expect(failed).toHaveCount(1);
  await page.evaluate(() => fake.emit('corvane://online', null));
  await expect(page.getByText('No service.')).toHaveCount(0);
  await expect.poll(() => heldTexts(page)).toEqual(['four']);
  await answerNext(page);
  await expect(outbox).toHaveCount(0);
  expect(await sentTexts(page)).toEqual(['before', 'one', 'two', 'three', 'one', 'two', 'four', 'four']);
});

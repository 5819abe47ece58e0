// The composer and the outbox in the built page, with a stand-in for the native side: a ready
// direct chat is opened from the chat list, and every send is held until the test answers it.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

// Node's Buffer, as Playwright takes file contents; the test files are typed without Node's types.
declare const Buffer: { from(text: string): any };

const CHAT = 'c-kat';

function setup(arg: { chat: string; draft: string; chatState?: Record<string, unknown> }) {
  const w = window as unknown as { held: { args: any; done: (v: unknown) => void; fail: (e: unknown) => void }[] };
  w.held = [];
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => [{
    chat: arg.chat, kind: 'direct', title: 'Kat', handle: 'kat.chat.example', state: 'contact',
    chat_ready: true, unread: 0, profile_name: 'Kat', peer: 'kat-id', left: false, ...arg.chatState,
  }]);
  fake.on('history_page', () => ({
    messages: [
      { id: 'm1', from: 'me-id', from_handle: 'ana.chat.example', outgoing: true, ts: 1_700_000_000, body: 'first of mine' },
      { id: 'm2', from: 'kat-id', from_handle: 'kat.chat.example', outgoing: false, ts: 1_700_000_060, body: 'hello Ana' },
    ],
    start: 0, total: 2,
  }));
  fake.on('drafts', () => (arg.draft ? { [arg.chat]: arg.draft } : {}));
  // Link previews wait for the test as well.
  const p = window as unknown as { previews: { url: string; done: (v: unknown) => void }[] };
  p.previews = [];
  fake.on('link_preview', (args) => new Promise((done) => p.previews.push({ url: args.url, done })));
  // Each send waits for the test to answer it.
  fake.on('send', (args) => new Promise((done, fail) => w.held.push({ args, done, fail })));
}

async function openChat(page: Page, openApp: any, draft = '') {
  await openApp(setup, { chat: CHAT, draft });
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  const field = page.getByRole('textbox', { name: 'Message Kat' });
  await expect(field).toBeEnabled();
  return field;
}

const heldTexts = (page: Page) =>
  page.evaluate(() => (window as any).held.map((h: { args: { text: string } }) => h.args.text));

async function answerNext(page: Page, failure?: string) {
  await page.evaluate((why) => {
    const next = (window as any).held.shift();
    if (why) next.fail(new Error(why)); else next.done(null);
  }, failure ?? null);
}

test('Return sends the text and the entry shows "Sending" until the answer comes', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.pressSequentially('  see you at eight  ');
  await field.press('Enter');
  await expect(field).toHaveValue('');
  const outbox = page.getByRole('list', { name: 'Outbox' });
  await expect(outbox.getByText('Sending')).toBeVisible();
  await expect(outbox.getByText('see you at eight')).toBeVisible();
  await expect.poll(() => page.evaluate(() => fake.named('send'))).toEqual(
    [{ chat: CHAT, text: 'see you at eight', reply: null, preview: null }]);
  await answerNext(page);
  await expect(outbox).toHaveCount(0);
});

test('Shift-Return makes a new line instead of sending', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.pressSequentially('one');
  await field.press('Shift+Enter');
  await field.pressSequentially('two');
  await expect(field).toHaveValue('one\ntwo');
  expect(await page.evaluate(() => fake.named('send'))).toEqual([]);
});

test('the field grows with its lines and scrolls only past its limit', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  const measure = () => field.evaluate((t: HTMLElement) => ({ height: t.offsetHeight, overflow: t.scrollHeight - t.clientHeight }));
  const atRest = await measure();
  // An empty field is not a scroller, not even by a pixel.
  expect(atRest.overflow).toBeLessThanOrEqual(0);
  let last = atRest.height;
  for (const lines of [2, 4]) {
    await field.fill(Array.from({ length: lines }, (_, i) => `line ${i + 1}`).join('\n'));
    await expect.poll(async () => (await measure()).height).toBeGreaterThan(last);
    const now = await measure();
    expect(now.overflow).toBeLessThanOrEqual(0);
    last = now.height;
  }
  await field.fill(Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join('\n'));
  await expect.poll(async () => (await measure()).height).toBe(140);
  expect((await measure()).overflow).toBeGreaterThan(0);
  await field.fill('');
  await expect.poll(measure).toEqual(atRest);
});

test('two quick sends reach the native side one at a time, in order', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.fill('one');
  await field.press('Enter');
  await field.fill('two');
  await field.press('Enter');
  await expect(page.getByRole('list', { name: 'Outbox' }).getByRole('listitem')).toHaveCount(2);
  // The second waits behind the first.
  await expect.poll(() => heldTexts(page)).toEqual(['one']);
  await answerNext(page);
  await expect.poll(() => heldTexts(page)).toEqual(['two']);
  await answerNext(page);
  expect((await page.evaluate(() => fake.named('send'))).map((a: { text: string }) => a.text)).toEqual(['one', 'two']);
});

test('a failed send stays with Retry while the next still goes; Retry and Remove', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.fill('first try');
  await field.press('Enter');
  await field.fill('second');
  await field.press('Enter');
  await expect.poll(() => heldTexts(page)).toEqual(['first try']);
  await answerNext(page, 'Error: the homeserver is unreachable');

  const outbox = page.getByRole('list', { name: 'Outbox' });
  const failed = outbox.getByRole('listitem').filter({ hasText: "Couldn't send" });
  await expect(failed).toContainText('first try');
  await expect(failed).toContainText('the homeserver is unreachable');
  await expect(failed).not.toContainText('Error:');
  // The second one went anyway.
  await expect.poll(() => heldTexts(page)).toEqual(['second']);
  await answerNext(page);
  await expect(outbox.getByRole('listitem')).toHaveCount(1);

  await failed.getByRole('button', { name: 'Retry' }).click();
  await expect(outbox.getByText('Sending')).toBeVisible();
  await expect.poll(() => heldTexts(page)).toEqual(['first try']);
  await answerNext(page, 'still down');
  await expect(failed).toContainText('still down');

  await failed.getByRole('button', { name: 'Remove' }).click();
  await expect(outbox).toHaveCount(0);
  expect((await page.evaluate(() => fake.named('send'))).map((a: { text: string }) => a.text))
    .toEqual(['first try', 'second', 'first try']);
});

test('the draft is saved after typing, and cleared at once', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.fill('half a thought');
  await expect.poll(() => page.evaluate(() => fake.named('set_draft'))).toEqual(
    [{ chat: CHAT, text: 'half a thought' }]);
  await field.fill('');
  await expect.poll(() => page.evaluate(() => fake.named('set_draft'))).toEqual(
    [{ chat: CHAT, text: 'half a thought' }, { chat: CHAT, text: '' }]);
});

test('the composer starts with the stored draft; Up edits the newest own message and Escape brings the draft back',
  async ({ page, openApp }) => {
    const field = await openChat(page, openApp, 'kept from before');
    await expect(field).toHaveValue('kept from before');
    await field.fill('');
    await field.press('ArrowUp');
    await expect(page.getByText('Editing your message')).toBeVisible();
    await expect(field).toHaveValue('first of mine');
    await expect(page.getByRole('button', { name: 'Save' })).toBeVisible();
    await field.press('Escape');
    await expect(page.getByText('Editing your message')).toHaveCount(0);
    await expect(field).toHaveValue('');
    // With text in the field, an edit started from the message and ended with Escape gives it back.
    await field.pressSequentially('my words');
    await page.getByText('first of mine').hover();
    await page.getByRole('button', { name: 'Edit' }).click();
    await expect(field).toHaveValue('first of mine');
    await field.press('Escape');
    await expect(field).toHaveValue('my words');
  });

test('an edit is saved with the trimmed text and the field gets its draft back', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.pressSequentially('draft text');
  await page.getByText('first of mine').hover();
  await page.getByRole('button', { name: 'Edit' }).click();
  await expect(page.getByText('Editing your message')).toBeVisible();
  await expect(field).toHaveValue('first of mine');
  await field.fill(' first of mine, fixed ');
  await field.press('Enter');
  await expect(page.getByText('Editing your message')).toHaveCount(0);
  await expect(field).toHaveValue('draft text');
  expect(await page.evaluate(() => fake.named('edit'))).toEqual(
    [{ chat: CHAT, target: 'm1', text: 'first of mine, fixed' }]);
  expect(await page.evaluate(() => fake.named('send'))).toEqual([]);
  // The edited text never became the chat's draft.
  expect((await page.evaluate(() => fake.named('set_draft'))).map((a: { text: string }) => a.text))
    .not.toContain(' first of mine, fixed ');
});

test('a failed edit keeps the edit and shows why', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await page.evaluate(() => fake.on('edit', () => { throw new Error('Error: that message is too old to edit'); }));
  await field.press('ArrowUp');
  await field.fill('changed');
  await field.press('Enter');
  await expect(page.getByText('that message is too old to edit')).toBeVisible();
  await expect(page.getByText('Editing your message')).toBeVisible();
  await expect(field).toHaveValue('changed');
});

test('an eleventh file is refused, and each attached file can be removed', async ({ page, openApp }) => {
  await openChat(page, openApp);
  const files = Array.from({ length: 11 }, (_, i) => ({
    name: `note-${i + 1}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`note ${i + 1}`),
  }));
  await page.locator('input[type="file"]').setInputFiles(files);
  await expect(page.getByText('At most 10 files at a time.')).toBeVisible();
  await expect(page.getByRole('button', { name: /^Remove note-/ })).toHaveCount(10);
  await expect(page.getByRole('button', { name: 'Remove note-11.txt' })).toHaveCount(0);
  await expect(page.getByRole('textbox', { name: 'Add a caption' })).toBeVisible();
  await page.getByRole('button', { name: 'Remove note-3.txt' }).click();
  await expect(page.getByRole('button', { name: /^Remove note-/ })).toHaveCount(9);
});

test('files go out as base64 with the text as caption', async ({ page, openApp }) => {
  await openChat(page, openApp);
  await page.locator('input[type="file"]').setInputFiles(
    [{ name: 'hi.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') }]);
  const field = page.getByRole('textbox', { name: 'Add a caption' });
  await field.fill('for you');
  await field.press('Enter');
  await expect.poll(() => page.evaluate(() => fake.named('send_files'))).toEqual([
    { chat: CHAT, files: [{ name: 'hi.txt', mime: 'text/plain', data: 'aGVsbG8=' }], caption: 'for you' },
  ]);
  await expect(page.getByRole('button', { name: 'Remove hi.txt' })).toHaveCount(0);
});

test('a link gets a preview once the text is still, and it goes with the message', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.fill('look (https://news.example/a).');
  await expect(page.getByText('Getting a preview of news.example')).toBeVisible();
  expect(await page.evaluate(() => fake.named('link_preview'))).toEqual([{ url: 'https://news.example/a' }]);
  const answer = { url: 'https://news.example/a', title: 'Example page', desc: 'All about it', image: null };
  await page.evaluate((a) => (window as any).previews.shift().done(a), answer);
  await expect(page.getByText('Example page')).toBeVisible();
  await expect(page.getByText('All about it')).toBeVisible();
  await field.press('Enter');
  await expect.poll(() => page.evaluate(() => fake.named('send'))).toEqual(
    [{ chat: CHAT, text: 'look (https://news.example/a).', reply: null, preview: answer }]);
  await expect(page.getByText('Example page')).toHaveCount(0);
});

test('after "Send without a preview" the link brings no preview back', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.fill('see https://news.example/b');
  await page.evaluate(async () => {
    while ((window as any).previews.length === 0) await new Promise((r) => setTimeout(r, 20));
    (window as any).previews.shift().done({ url: 'https://news.example/b', title: 'Page B', desc: '', image: null });
  });
  await expect(page.getByText('Page B')).toBeVisible();
  // Without a description the bar shows the link without its scheme.
  await expect(page.getByText('news.example/b', { exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Send without a preview' }).click();
  await expect(page.getByText('Page B')).toHaveCount(0);
  await field.pressSequentially(' again');
  await field.press('Enter');
  await expect.poll(() => page.evaluate(() => fake.named('send'))).toEqual(
    [{ chat: CHAT, text: 'see https://news.example/b again', reply: null, preview: null }]);
  expect(await page.evaluate(() => fake.named('link_preview'))).toHaveLength(1);
});

test('Reply names the sender and sends the message id; the outbox shows what it replies to',
  async ({ page, openApp }) => {
    const field = await openChat(page, openApp);
    await page.getByText('hello Ana').hover();
    await page.getByRole('button', { name: 'Reply' }).click();
    await expect(page.getByText('Replying to Kat: hello Ana')).toBeVisible();
    await field.pressSequentially('hi back');
    await field.press('Enter');
    await expect(page.getByText('Replying to Kat: hello Ana')).toHaveCount(0);
    await expect(page.getByRole('list', { name: 'Outbox' })).toContainText('Replying to: hello Ana');
    await expect.poll(() => page.evaluate(() => fake.named('send'))).toEqual(
      [{ chat: CHAT, text: 'hi back', reply: 'm2', preview: null }]);
  });

test('typing sends one typing notice, and leaving the field ends it', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.fill('hey');
  await expect.poll(() => page.evaluate(() => fake.named('typing'))).toEqual([{ chat: CHAT, on: true }]);
  await field.blur();
  await expect.poll(() => page.evaluate(() => fake.named('typing'))).toEqual(
    [{ chat: CHAT, on: true }, { chat: CHAT, on: false }]);
});

test('a key pressed elsewhere in the view is typed into the field', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await page.getByText('hello Ana').click();
  await expect(field).not.toBeFocused();
  await page.keyboard.press('x');
  await expect(field).toBeFocused();
  await expect(field).toHaveValue('x');
});

test('a picked emoji goes in at the cursor and the picker closes', async ({ page, openApp }) => {
  const field = await openChat(page, openApp);
  await field.pressSequentially('ab');
  await field.press('ArrowLeft');
  await page.getByRole('button', { name: 'Emoji' }).click();
  const search = page.getByRole('textbox', { name: 'Search emoji' });
  await search.fill('thumbs up');
  await search.press('Enter');
  await expect(page.getByRole('dialog', { name: 'Emoji' })).toHaveCount(0);
  await expect(field).toHaveValue(/^a👍\uFE0F?b$/u);
  await expect(field).toBeFocused();
});

// The table is a chunk of its own, loaded when the picker first opens: a search entered before
// it arrives is still picked from once it has.
test('Enter on a search before the emoji table has loaded picks once it has', async ({ page, openApp }) => {
  let release: () => void = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  let holding = false;
  await page.route('**/_app/immutable/**/*.js', async (route) => {
    const response = await route.fetch();
    const body = await response.text();
    if (body.includes('thumbs up') && body.length > 100_000) {
      holding = true;
      await held;
    }
    await route.fulfill({ response, body });
  });
  const field = await openChat(page, openApp);
  await field.pressSequentially('ab');
  await field.press('ArrowLeft');
  await page.getByRole('button', { name: 'Emoji' }).click();
  const search = page.getByRole('textbox', { name: 'Search emoji' });
  await search.fill('thumbs up');
  await search.press('Enter');
  await expect.poll(() => holding).toBe(true);
  await expect(page.getByRole('dialog', { name: 'Emoji' })).toHaveCount(1);
  release();
  await expect(page.getByRole('dialog', { name: 'Emoji' })).toHaveCount(0);
  await expect(field).toHaveValue(/^a👍\uFE0F?b$/u);
});

test('the picker stays open while it is used and closes on a click outside it', async ({ page, openApp }) => {
  await openChat(page, openApp);
  await page.getByRole('button', { name: 'Emoji' }).click();
  const picker = page.getByRole('dialog', { name: 'Emoji' });
  await expect(picker).toBeVisible();
  const categories = picker.getByRole('navigation', { name: 'Emoji categories' }).getByRole('button');
  await categories.last().click();
  await categories.first().click();
  await expect(picker).toBeVisible();
  await page.getByText('hello Ana').click();
  await expect(picker).toHaveCount(0);
});

for (const [state, placeholder] of [
  [{ chat_ready: false }, 'You can message once the chat is set up'],
  [{ kind: 'group', title: 'Climbers', handle: undefined, left: true }, 'You left this group'],
] as const) {
  test(`a chat that can't be written to: "${placeholder}"`, async ({ page, openApp }) => {
    await openApp(setup, { chat: CHAT, draft: '', chatState: state });
    await page.locator(`button[data-chat="${CHAT}"]`).click();
    const field = page.getByRole('textbox', { name: placeholder });
    await expect(field).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Emoji' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Send' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Attach files' })).toHaveCount(0);
  });
}

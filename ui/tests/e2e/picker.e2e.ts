// The emoji picker opened from the composer of a ready chat, and message bodies with markup
// in the chat view, in the built page with a stand-in for the native side.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

const CHAT = 'c-kat';

function setup(arg: { chat: string; bodies: string[]; recent: string | null; tone: string | null }) {
  if (arg.recent !== null) localStorage.setItem('corvane.recentEmoji', arg.recent);
  if (arg.tone !== null) localStorage.setItem('corvane.emojiTone', arg.tone);
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => [{
    chat: arg.chat, kind: 'direct', title: 'Kat', handle: 'kat.chat.example', state: 'contact',
    chat_ready: true, unread: 0, profile_name: 'Kat', peer: 'kat-id', left: false,
  }]);
  fake.on('history_page', () => ({
    messages: arg.bodies.map((body, i) => ({
      id: `m${i}`, from: 'kat-id', from_handle: 'kat.chat.example', outgoing: false,
      ts: 1_700_000_000 + i * 60, body,
    })),
    start: 0, total: arg.bodies.length,
  }));
  fake.on('drafts', () => ({}));
}

type Opts = { bodies?: string[]; recent?: string | null; tone?: string | null };

async function openChat(page: Page, openApp: any, opts: Opts = {}) {
  await openApp(setup, { chat: CHAT, bodies: opts.bodies ?? [], recent: opts.recent ?? null, tone: opts.tone ?? null });
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  const field = page.getByRole('textbox', { name: 'Message Kat' });
  await expect(field).toBeEnabled();
  return field;
}

async function openPicker(page: Page) {
  await page.getByRole('button', { name: 'Emoji', exact: true }).click();
  const picker = page.getByRole('dialog', { name: 'Emoji' });
  await expect(picker).toBeVisible();
  // the table has arrived once the sections show
  await expect(picker.getByRole('heading', { name: 'Smileys and hands' })).toBeVisible();
  return picker;
}

const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

test.describe('emoji picker', () => {
  test('opens on the search field with one button per category of the set', async ({ page, openApp }) => {
    await openChat(page, openApp);
    const picker = await openPicker(page);
    await expect(picker.getByRole('textbox', { name: 'Search emoji' })).toBeFocused();
    const nav = picker.getByRole('navigation', { name: 'Emoji categories' });
    // No recent emoji yet, and the category the set leaves empty has no button.
    await expect(nav.getByRole('button')).toHaveCount(10);
    await expect(nav.getByRole('button', { name: 'Recent' })).toHaveCount(0);
    await expect(nav.getByRole('button', { name: 'Mutant extras' })).toHaveCount(0);
    await expect(nav.getByRole('button', { name: 'Food, drink, and herbs' })).toBeVisible();
    await expect(picker.getByText('Right-click an emoji for its colors and forms')).toBeVisible();
  });

  test('Return in the search picks the first result, which becomes recent', async ({ page, openApp }) => {
    const field = await openChat(page, openApp);
    await field.fill('hi ');
    let picker = await openPicker(page);
    const search = picker.getByRole('textbox', { name: 'Search emoji' });
    await search.fill(':pizza:');
    await expect(picker.getByRole('heading', { name: 'Results' })).toBeVisible();
    await expect(picker.getByRole('button', { name: 'pizza', exact: true })).toBeVisible();
    await search.press('Enter');
    await expect(picker).toHaveCount(0);
    await expect(field).toHaveValue('hi 🍕');
    expect(JSON.parse((await stored(page, 'corvane.recentEmoji'))!)).toEqual(['🍕']);

    picker = await openPicker(page);
    const nav = picker.getByRole('navigation', { name: 'Emoji categories' });
    await expect(nav.getByRole('button', { name: 'Recent' })).toBeVisible();
    const recent = picker.locator('section', { has: page.getByRole('heading', { name: 'Recent' }) });
    await expect(recent.getByRole('button', { name: 'pizza' })).toBeVisible();
  });

  test('a search without results says so', async ({ page, openApp }) => {
    await openChat(page, openApp);
    const picker = await openPicker(page);
    await picker.getByRole('textbox', { name: 'Search emoji' }).fill('qqzzx');
    await expect(picker.getByText('No emoji match')).toBeVisible();
    await picker.getByRole('textbox', { name: 'Search emoji' }).press('Enter');
    await expect(picker).toBeVisible();
  });

  test('a category button clears the search and scrolls to its section', async ({ page, openApp }) => {
    await openChat(page, openApp);
    const picker = await openPicker(page);
    const search = picker.getByRole('textbox', { name: 'Search emoji' });
    await search.fill('cat');
    await picker.getByRole('navigation').getByRole('button', { name: 'Symbols' }).click();
    await expect(search).toHaveValue('');
    await expect(picker.getByRole('heading', { name: 'Symbols' })).toBeInViewport();
    await expect(picker.getByRole('heading', { name: 'Smileys and hands' })).not.toBeInViewport();
  });

  test('a colour picked from the variant panel is remembered, and plain colours forget it', async ({ page, openApp }) => {
    const field = await openChat(page, openApp);
    let picker = await openPicker(page);
    const thumbs = picker.getByRole('button', { name: 'thumbs up', exact: true });
    await expect(thumbs).toHaveAttribute('title', 'thumbs up. Right-click for colors and forms');
    await thumbs.click({ button: 'right' });
    await expect(picker.getByText('thumbs up', { exact: true })).toBeVisible();
    await expect(picker.getByRole('button', { name: 'Use plain colors' })).toHaveCount(0);
    await expect(picker.getByRole('button', { name: /^thumbs up/ })).toHaveCount(6);
    await picker.getByRole('button', { name: 'thumbs up: medium skin tone' }).click();
    await expect(field).toHaveValue('👍🏽');
    expect(JSON.parse((await stored(page, 'corvane.emojiTone'))!)).toEqual({ c: 'h3', m: '' });

    // Every root with skin tones now shows the chosen one.
    picker = await openPicker(page);
    const body = picker.locator('section', { has: page.getByRole('heading', { name: 'Smileys and hands' }) });
    await expect(body.getByRole('button', { name: 'thumbs up: medium skin tone' })).toBeVisible();
    await expect(body.getByRole('button', { name: 'waving hand: medium skin tone' })).toBeVisible();
    await body.getByRole('button', { name: 'thumbs up: medium skin tone' }).click({ button: 'right' });
    await picker.getByRole('button', { name: 'Use plain colors' }).click();
    await expect(picker.getByRole('button', { name: 'Use plain colors' })).toHaveCount(0);
    expect(JSON.parse((await stored(page, 'corvane.emojiTone'))!)).toEqual({ c: '', m: '' });
    await picker.getByRole('button', { name: 'Back', exact: true }).click();
    await expect(body.getByRole('button', { name: 'thumbs up', exact: true })).toBeVisible();
  });

  test('picking from Recent keeps the stored colour', async ({ page, openApp }) => {
    const field = await openChat(page, openApp, { recent: JSON.stringify(['👍🏿', '\u{1fae9}', 'nonsense', '😀']), tone: '{"c":"h2","m":""}' });
    const picker = await openPicker(page);
    const recent = picker.locator('section', { has: page.getByRole('heading', { name: 'Recent' }) });
    // The entries without a picture are left out.
    await expect(recent.getByRole('button')).toHaveCount(2);
    await recent.getByRole('button', { name: 'thumbs up: dark skin tone' }).click();
    await expect(field).toHaveValue('👍🏿');
    expect(JSON.parse((await stored(page, 'corvane.emojiTone'))!)).toEqual({ c: 'h2', m: '' });
    expect(JSON.parse((await stored(page, 'corvane.recentEmoji'))!)).toEqual(['👍🏿', '😀']);
  });

  test('Escape closes the variant panel first, then the picker', async ({ page, openApp }) => {
    await openChat(page, openApp);
    const picker = await openPicker(page);
    await picker.getByRole('button', { name: 'thumbs up', exact: true }).click({ button: 'right' });
    await expect(picker.getByRole('button', { name: 'Back', exact: true })).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(picker.getByRole('button', { name: 'Back', exact: true })).toHaveCount(0);
    await expect(picker).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(picker).toHaveCount(0);
  });

  test('the footer describes the emoji under the pointer', async ({ page, openApp }) => {
    await openChat(page, openApp);
    const picker = await openPicker(page);
    await picker.getByRole('button', { name: 'pizza', exact: true }).hover();
    const foot = picker.locator('footer');
    await expect(foot).toContainText('pizza');
    await expect(foot).toContainText(':pizza:');
    await expect(foot.getByText('Mutant only')).toHaveCount(0);
    await picker.getByRole('textbox', { name: 'Search emoji' }).hover();
    await expect(foot).toHaveText('Right-click an emoji for its colors and forms');
  });
});

test.describe('message markup', () => {
  test('bodies show their markup, emoji as pictures, and links go to the browser', async ({ page, openApp }) => {
    await openChat(page, openApp, {
      bodies: [
        '**bold** and *it* and ~~gone~~ and `co*de*` 👍',
        '> quoted\nsee https://docs.example/a_(b)).',
        '```\n<b>not html</b>\n```',
      ],
    });
    const list = page.locator('.markup');
    await expect(list).toHaveCount(3);
    const first = list.nth(0);
    await expect(first.locator('strong')).toHaveText('bold');
    await expect(first.locator('em')).toHaveText('it');
    await expect(first.locator('s')).toHaveText('gone');
    await expect(first.locator('code')).toHaveText('co*de*');
    const thumbs = first.getByRole('img', { name: '👍' });
    await expect(thumbs).toHaveAttribute('src', '/emoji/1f44d.webp');
    await expect(thumbs).toHaveAttribute('title', '👍');

    const second = list.nth(1);
    await expect(second.locator('.quote')).toHaveText('>quoted');
    const link = second.getByRole('link');
    await expect(link).toHaveText('https://docs.example/a_(b)');
    const before = page.url();
    await link.click();
    await expect.poll(() => page.evaluate(() => fake.named('open_url'))).toEqual([{ url: 'https://docs.example/a_(b)' }]);
    expect(page.url()).toBe(before);

    // Text that looks like HTML stays text.
    await expect(list.nth(2).locator('pre')).toHaveText('<b>not html</b>');
    await expect(list.nth(2).locator('b')).toHaveCount(0);
  });
});

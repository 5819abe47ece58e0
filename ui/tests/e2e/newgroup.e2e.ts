// The New group dialog in the built page, with a stand-in for the native side: picking
// contacts up to the limit, searching, creating and its refusal.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

type Setup = { chats: any[] };

function setup(arg: Setup) {
  const w = window as any;
  w.chatList = arg.chats;
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' }));
  fake.on('chats', () => w.chatList);
  fake.on('history_page', () => ({ messages: [], start: 0, total: 0 }));
  fake.on('drafts', () => ({}));
  fake.on('my_presence', () => ({ state: 'online', status: '' }));
  fake.on('accounts', () => [{ index: 0, active: true, me: { handle: 'ana.chat.example' }, unread: 0 }]);
  fake.on('dnd', () => false);
}

const contact = (name: string, over: Record<string, unknown> = {}) => ({
  chat: `d:${name}-id`, kind: 'direct', title: `${name}.chat.example`, handle: `${name}.chat.example`,
  state: 'contact', chat_ready: true, peer: `${name}-id`, ...over,
});
const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);
const tail = ' A group has up to 25. You can add contacts later; anyone can ask you to add theirs.';

async function openDialog(page: Page) {
  await page.getByRole('button', { name: 'New group' }).click();
  const dialog = page.getByRole('dialog', { name: 'New group' });
  await expect(dialog).toBeVisible();
  return dialog;
}

test('without contacts the dialog says groups are made from contacts, and closes by Escape and its button', async ({ page, openApp }) => {
  await openApp(setup, { chats: [contact('req', { state: 'pending-in' })] });
  await expect(page.locator('button[data-chat="d:req-id"]')).toBeVisible();
  let dialog = await openDialog(page);
  await expect(dialog.getByText('Groups are made from your contacts. Add someone first.')).toBeVisible();
  await expect(dialog.getByRole('checkbox')).toHaveCount(0);
  await expect(dialog.getByRole('button', { name: 'Create group' })).toBeDisabled();
  // the list's shortcuts wait while a dialog shows
  await page.keyboard.press('Control+k');
  await expect(page.getByRole('textbox', { name: 'Search people and chats' })).not.toBeFocused();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  dialog = await openDialog(page);
  await dialog.getByRole('button', { name: 'Close' }).click();
  await expect(dialog).toHaveCount(0);
});

test('ticking contacts counts the people; creating sends the trimmed name and opens the new chat', async ({ page, openApp }) => {
  await openApp(setup, { chats: [contact('kat'), contact('bob'), contact('zed', { state: 'blocked' })] });
  const dialog = await openDialog(page);
  // only contacts, sorted by handle
  await expect(dialog.locator('[data-contact]')).toHaveCount(2);
  expect(await dialog.locator('[data-contact]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-contact'))))
    .toEqual(['d:bob-id', 'd:kat-id']);
  await expect(dialog.getByText('Pick at least one contact.' + tail)).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Create group' })).toBeDisabled();

  const search = dialog.getByRole('textbox', { name: 'Search contacts' });
  await search.fill(' @KAT ');
  await expect(dialog.locator('[data-contact]')).toHaveCount(1);
  await dialog.locator('[data-contact="d:kat-id"]').getByRole('checkbox').check();
  await search.fill('');
  await dialog.locator('[data-contact="d:bob-id"]').getByRole('checkbox').check();
  await expect(dialog.getByText('3 people, counting you.' + tail)).toBeVisible();
  await dialog.locator('[data-contact="d:bob-id"]').getByRole('checkbox').uncheck();
  await expect(dialog.getByText('2 people, counting you.' + tail)).toBeVisible();

  await page.evaluate(() => fake.on('create_group', () => new Promise((done) => {
    (window as any).finish = () => {
      (window as any).chatList.push({ chat: 'g:new', kind: 'group', title: 'Crag', chat_ready: true, group: { people: 2 } });
      done('g:new');
    };
  })));
  await dialog.getByRole('textbox', { name: 'Group name' }).fill('  Crag  ');
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await expect(dialog.getByRole('button', { name: 'Creating' })).toBeDisabled();
  await page.evaluate(() => (window as any).finish());
  await expect(dialog).toHaveCount(0);
  await expect(page.locator('button[data-chat="g:new"]')).toHaveAttribute('aria-current', 'true');
  expect(await named(page, 'create_group')).toEqual([{ name: 'Crag', members: ['kat-id'] }]);
});

test('with 24 contacts ticked the 25th box is disabled and the count reads 25 people', async ({ page, openApp }) => {
  const many = Array.from({ length: 25 }, (_, i) => contact(`p${String(i).padStart(2, '0')}`));
  await openApp(setup, { chats: many });
  const dialog = await openDialog(page);
  const boxes = dialog.getByRole('checkbox');
  await expect(boxes).toHaveCount(25);
  for (let i = 0; i < 24; i++) await boxes.nth(i).check();
  await expect(dialog.getByText('25 people, counting you.' + tail)).toBeVisible();
  await expect(boxes.nth(24)).toBeDisabled();
  await expect(boxes.nth(0)).toBeEnabled();
  await boxes.nth(0).uncheck();
  await expect(boxes.nth(24)).toBeEnabled();
});

test('a refusal shows its text and leaves the dialog open', async ({ page, openApp }) => {
  await openApp(setup, { chats: [contact('kat')] });
  await page.evaluate(() => fake.on('create_group', () => { throw new Error('Error: kat has no key packages'); }));
  const dialog = await openDialog(page);
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await expect(dialog.getByText('kat has no key packages', { exact: true })).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Create group' })).toBeEnabled();
  expect(await named(page, 'create_group')).toEqual([{ name: '', members: ['kat-id'] }]);
});

// The group info sheet in the built page, with a stand-in for the native side: members and
// admins, name and topic, the picture and its shrinking, adding people, moving the hub,
// re-creating and leaving.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';
import { crc32, deflateSync } from 'node:zlib';
import { randomBytes } from 'node:crypto';

type Setup = { chats: any[]; members: any[] };

function setup(arg: Setup) {
  const w = window as any;
  w.chatList = arg.chats;
  w.members = arg.members;
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' }));
  fake.on('chats', () => w.chatList);
  fake.on('history_page', () => ({ messages: [], start: 0, total: 0 }));
  fake.on('drafts', () => ({}));
  fake.on('my_presence', () => ({ state: 'online', status: '' }));
  fake.on('accounts', () => [{ index: 0, active: true, me: { handle: 'ana.chat.example' }, unread: 0 }]);
  fake.on('dnd', () => false);
  fake.on('group_members', () => w.members);
  fake.on('profile', () => ({ has_avatar: false, v: 1 }));
}

function group(over: Record<string, unknown> = {}, groupOver: Record<string, unknown> = {}) {
  return {
    chat: 'g:a', kind: 'group', title: 'Alpine', topic: 'Ridges', chat_ready: true, unread: 0, left: false,
    has_avatar: false, profile_v: 0,
    group: { people: 3, admin: true, hub: 'https://far.example', hub_is_mine: false, ...groupOver },
    ...over,
  };
}
const contact = (name: string) => ({
  chat: `d:${name}-id`, kind: 'direct', title: `${name}.chat.example`, handle: `${name}.chat.example`,
  state: 'contact', chat_ready: true, peer: `${name}-id`,
});
const member = (name: string, over: Record<string, unknown> = {}) => ({
  id: `${name}-id`, handle: `${name}.chat.example`, admin: false, devices: 2, me: false, ...over,
});
const members = [member('ana', { id: 'me-id', admin: true, devices: 1, me: true }), member('bob'), member('kat', { admin: true })];
const chats = [group(), contact('bob'), contact('kat'), contact('zed')];

async function openInfo(page: Page, arg: Setup = { chats, members }) {
  await expect(page.locator('button[data-chat="g:a"]')).toBeVisible();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('corvane:open-group-info', { detail: 'g:a' })));
  const sheet = page.getByRole('dialog', { name: 'Group info' });
  await expect(sheet).toBeVisible();
  await expect(sheet.getByText(`${arg.members.length} ${arg.members.length === 1 ? 'person' : 'people'}`)).toBeVisible();
  return sheet;
}
const row = (page: Page, id: string) => page.locator(`[data-member="${id}"]`);
const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);

// A PNG of random pixels: it can't be compressed, so its size is about width × height × 3.
function noisePng(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.concat(Array.from({ length: height }, () => Buffer.concat([Buffer.from([0]), randomBytes(width * 3)])));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(rows, { level: 0 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

test('the sheet opens on request, shows members and admins, and closes by its button, Escape and the backdrop', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  await expect(page.locator('button[data-chat="g:a"]')).toBeVisible();
  let sheet = await openInfo(page);
  await expect(row(page, 'me-id')).toContainText('You');
  await expect(row(page, 'me-id')).toContainText('1 device');
  await expect(row(page, 'bob-id')).toContainText('bob.chat.example');
  await expect(row(page, 'bob-id')).toContainText('2 devices');
  await expect(row(page, 'kat-id').getByText('Admin', { exact: true })).toBeVisible();
  await expect(row(page, 'bob-id').getByText('Admin', { exact: true })).toHaveCount(0);
  await expect(row(page, 'me-id').getByRole('button')).toHaveCount(0);
  // each member's picture is asked once
  await expect.poll(async () => (await named(page, 'profile')).map((a: any) => a.id).filter((id: string) => id !== 'me').sort())
    .toEqual(['bob-id', 'kat-id', 'me-id']);

  await sheet.getByText('3 people').click();
  await expect(sheet).toBeVisible();
  await sheet.getByRole('button', { name: 'Close' }).click();
  await expect(sheet).toHaveCount(0);

  sheet = await openInfo(page);
  await page.keyboard.press('Escape');
  await expect(sheet).toHaveCount(0);

  sheet = await openInfo(page);
  await page.mouse.click(5, 790);
  await expect(sheet).toHaveCount(0);
  // every opening reads the members again
  expect((await named(page, 'group_members')).length).toBe(3);
});

test('name and topic: Save shows only for a change and sends null for the field left alone', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  const sheet = await openInfo(page);
  const name = sheet.getByRole('textbox', { name: 'Group name' });
  const topic = sheet.getByRole('textbox', { name: 'Topic' });
  await expect(name).toHaveValue('Alpine');
  await expect(topic).toHaveValue('Ridges');
  await expect(sheet.getByRole('button', { name: 'Save' })).toHaveCount(0);
  await name.fill(' Alpine ');
  await expect(sheet.getByRole('button', { name: 'Save' })).toHaveCount(0);

  await topic.fill('  Ridges and scree ');
  const loads = (await named(page, 'chats')).length;
  await sheet.getByRole('button', { name: 'Save' }).click();
  await expect(sheet.getByText('Saved.')).toBeVisible();
  expect(await named(page, 'group_meta')).toEqual([{ chat: 'g:a', name: null, topic: 'Ridges and scree' }]);
  // the chat list and the chat's history follow the change
  await expect.poll(async () => (await named(page, 'chats')).length).toBeGreaterThan(loads);

  await page.evaluate(() => fake.on('group_meta', () => { throw new Error('Error: only admins change the name'); }));
  await name.fill('Scree');
  await sheet.getByRole('button', { name: 'Save' }).click();
  await expect(sheet.getByText('only admins change the name', { exact: true })).toBeVisible();
  await expect(sheet.getByText('Saved.')).toHaveCount(0);
});

test('an unnamed group starts with an empty name field', async ({ page, openApp }) => {
  await openApp(setup, { chats: [group({ title: 'Group chat', topic: '' }), contact('bob')], members });
  const sheet = await openInfo(page);
  await expect(sheet.getByRole('textbox', { name: 'Group name' })).toHaveValue('');
  await sheet.getByRole('textbox', { name: 'Group name' }).fill('Crag');
  await sheet.getByRole('button', { name: 'Save' }).click();
  await expect(sheet.getByText('Saved.')).toBeVisible();
  expect(await named(page, 'group_meta')).toEqual([{ chat: 'g:a', name: 'Crag', topic: null }]);
});

test('an admin makes and removes admins and removes people; a refusal shows its text', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  const sheet = await openInfo(page);
  await row(page, 'bob-id').getByRole('button', { name: 'Make admin' }).click();
  await expect.poll(() => named(page, 'group_admin')).toEqual([{ chat: 'g:a', who: 'bob-id', on: true }]);
  await row(page, 'kat-id').getByRole('button', { name: 'Remove admin' }).click();
  await expect.poll(() => named(page, 'group_admin')).toEqual([
    { chat: 'g:a', who: 'bob-id', on: true }, { chat: 'g:a', who: 'kat-id', on: false },
  ]);

  await page.evaluate(() => {
    fake.on('group_remove', (a) => {
      (window as any).members = (window as any).members.filter((m: any) => m.id !== a.who);
      return null;
    });
  });
  await row(page, 'bob-id').getByRole('button', { name: 'Remove', exact: true }).click();
  await expect(sheet.getByText('Removed @bob.chat.example.')).toBeVisible();
  await expect(row(page, 'bob-id')).toHaveCount(0);
  await expect(sheet.getByText('2 people')).toBeVisible();

  await page.evaluate(() => fake.on('group_remove', () => { throw new Error('kat is the last other admin'); }));
  await row(page, 'kat-id').getByRole('button', { name: 'Remove', exact: true }).click();
  await expect(sheet.getByText('kat is the last other admin')).toBeVisible();
  await expect(sheet.getByText('Removed @bob.chat.example.')).toHaveCount(0);
});

test('every button waits while an action runs', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  await page.evaluate(() => fake.on('group_admin', () => new Promise((done) => { (window as any).finish = done; })));
  const sheet = await openInfo(page);
  await row(page, 'bob-id').getByRole('button', { name: 'Make admin' }).click();
  for (const name of ['Remove admin', 'Choose picture', 'Add people', 'Move to my server', 'Re-create group', 'Leave group']) {
    await expect(sheet.getByRole('button', { name, exact: true })).toBeDisabled();
  }
  await page.evaluate(() => (window as any).finish(null));
  await expect(sheet.getByRole('button', { name: 'Leave group' })).toBeEnabled();
});

test('a non-admin sees no member buttons, asks to add, and is told how adding works', async ({ page, openApp }) => {
  await openApp(setup, {
    chats: [group({}, { admin: false }), contact('bob'), contact('zed')],
    members: [member('ana', { id: 'me-id', me: true }), member('bob', { admin: true })],
  });
  const sheet = await openInfo(page, { chats: [], members: [1, 2] });
  await expect(row(page, 'bob-id').getByRole('button')).toHaveCount(0);
  await expect(sheet.getByText('Only admins add people directly. Anyone else asks, and an admin approves.')).toBeVisible();
  await expect(sheet.getByRole('button', { name: 'Move to my server' })).toHaveCount(0);

  await page.evaluate(() => fake.on('group_add', () => 'requested'));
  await sheet.getByRole('button', { name: 'Add people' }).click();
  // bob is already in; only zed is offered
  await expect(sheet.locator('[data-contact]')).toHaveCount(1);
  await sheet.locator('[data-contact="d:zed-id"]').getByRole('button', { name: 'Ask to add' }).click();
  await expect(sheet.getByText('Asked the admins to add @zed.chat.example. You add them once one approves.')).toBeVisible();
  expect(await named(page, 'group_add')).toEqual([{ chat: 'g:a', who: 'zed-id' }]);
  await expect(sheet.locator('[data-contact]')).toHaveCount(0);
});

test('an admin adds a contact; with everyone in, the list says so; a full group offers no adding', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  const sheet = await openInfo(page);
  await page.evaluate(() => fake.on('group_add', (a) => {
    (window as any).members.push({ id: a.who, handle: 'zed.chat.example', admin: false, devices: 1, me: false });
    return 'added';
  }));
  await sheet.getByRole('button', { name: 'Add people' }).click();
  await sheet.locator('[data-contact="d:zed-id"]').getByRole('button', { name: 'Add', exact: true }).click();
  await expect(sheet.getByText('Added @zed.chat.example.')).toBeVisible();
  await expect(row(page, 'zed-id')).toBeVisible();

  await sheet.getByRole('button', { name: 'Add people' }).click();
  await expect(sheet.getByText('All your contacts are already here.')).toBeVisible();
  await sheet.getByRole('button', { name: 'Done' }).click();
  await expect(sheet.getByText('All your contacts are already here.')).toHaveCount(0);

  await page.evaluate(() => fake.on('group_add', () => { throw new Error('zed has no key packages'); }));
  await page.evaluate(() => { (window as any).members = (window as any).members.filter((m: any) => m.id !== 'zed-id'); });
  await page.keyboard.press('Escape');
  await openInfo(page);
  await sheet.getByRole('button', { name: 'Add people' }).click();
  await sheet.locator('[data-contact="d:zed-id"]').getByRole('button', { name: 'Add', exact: true }).click();
  await expect(sheet.getByText('zed has no key packages')).toBeVisible();

  await page.keyboard.press('Escape');
  await page.evaluate(() => {
    (window as any).members = Array.from({ length: 25 }, (_, i) =>
      ({ id: `p${i}`, handle: `p${i}.chat.example`, admin: i === 0, devices: 1, me: i === 0 }));
  });
  await openInfo(page, { chats, members: new Array(25) });
  await expect(sheet.getByRole('button', { name: 'Add people' })).toHaveCount(0);
});

test('a picture of 200 KB is sent as it is, one of 300 KB shrunk, and a text file refused', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  const sheet = await openInfo(page);
  const small = noisePng(260, 260);
  const large = noisePng(320, 320);
  expect(small.length).toBeGreaterThan(200_000);
  expect(small.length).toBeLessThanOrEqual(262_144);
  expect(large.length).toBeGreaterThan(300_000);
  const input = sheet.getByLabel('Group picture');
  await expect(sheet.getByText('Only members see it. Large pictures are shrunk to fit.')).toBeVisible();

  await input.setInputFiles({ name: 'small.png', mimeType: 'image/png', buffer: small });
  await expect(sheet.getByText('Picture changed.')).toBeVisible();
  let sent = (await named(page, 'group_picture'))[0];
  expect(sent.chat).toBe('g:a');
  expect(sent.picture).toEqual({ mime: 'image/png', data: small.toString('base64') });

  await input.setInputFiles({ name: 'large.png', mimeType: 'image/png', buffer: large });
  await expect.poll(async () => (await named(page, 'group_picture')).length).toBe(2);
  sent = (await named(page, 'group_picture'))[1];
  expect(sent.picture.mime).toBe('image/webp');
  expect(Buffer.from(sent.picture.data, 'base64').length).toBeLessThanOrEqual(262_144);
  await expect(sheet.getByText('Picture changed.')).toBeVisible();

  await input.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
  await expect(sheet.getByText('A group picture is a PNG, JPEG, WebP, or GIF.')).toBeVisible();
  expect((await named(page, 'group_picture')).length).toBe(2);
});

test('a group with a picture offers to change and remove it', async ({ page, openApp }) => {
  await openApp(setup, { chats: [group({ has_avatar: true, profile_v: 4 })], members });
  const sheet = await openInfo(page);
  await expect(sheet.getByRole('button', { name: 'Change picture' })).toBeVisible();
  await sheet.getByRole('button', { name: 'Remove picture' }).click();
  await expect(sheet.getByText('Picture removed.')).toBeVisible();
  expect(await named(page, 'group_picture')).toEqual([{ chat: 'g:a', picture: null }]);
});

test('an admin moves a group whose hub is elsewhere; a group on the own server offers no move', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  let sheet = await openInfo(page);
  await expect(sheet.getByText(
    "This group's changes go through https://far.example. If nobody in the group uses that server anymore, move them to yours.")).toBeVisible();
  await sheet.getByRole('button', { name: 'Move to my server' }).click();
  await expect(sheet.getByText('Moved to your server.')).toBeVisible();
  expect(await named(page, 'group_move_hub')).toEqual([{ chat: 'g:a' }]);

  await page.evaluate(() => { (window as any).chatList[0].group.hub_is_mine = true; });
  await page.keyboard.press('Escape');
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'chat-event', chat: 'g:a' }]));
  await expect.poll(async () => (await named(page, 'chats')).length).toBeGreaterThan(2);
  sheet = await openInfo(page);
  await expect(sheet.getByRole('button', { name: 'Re-create group' })).toBeVisible();
  await expect(sheet.getByRole('button', { name: 'Move to my server' })).toHaveCount(0);
});

test('re-creating asks first and names who wasn\'t added', async ({ page, openApp }) => {
  await openApp(setup, { chats, members });
  const sheet = await openInfo(page);
  await sheet.getByRole('button', { name: 'Re-create group' }).click();
  await expect(sheet.getByText('Re-create this group with the same people? You become its admin. Your contacts are added right away; others need a contact of theirs to add them.')).toBeVisible();
  await sheet.getByRole('button', { name: 'Cancel' }).click();
  expect(await named(page, 'group_recreate')).toEqual([]);

  await page.evaluate(() => fake.on('group_recreate', () => ['@lee.far.example', '@mo.far.example']));
  await sheet.getByRole('button', { name: 'Re-create group' }).click();
  await sheet.getByRole('button', { name: 'Re-create', exact: true }).click();
  await expect(sheet.getByText("Re-created. @lee.far.example, @mo.far.example aren't your contacts: someone who knows them can add them, and you approve.")).toBeVisible();

  await page.evaluate(() => fake.on('group_recreate', () => []));
  await sheet.getByRole('button', { name: 'Re-create group' }).click();
  await sheet.getByRole('button', { name: 'Re-create', exact: true }).click();
  await expect(sheet.getByText('Re-created with everyone.')).toBeVisible();
  expect((await named(page, 'group_recreate')).length).toBe(2);
});

test('leaving asks first, tells an only admin who takes over, and closes the sheet', async ({ page, openApp }) => {
  const onlyMe = [members[0], members[1]];
  await openApp(setup, { chats, members: onlyMe });
  let sheet = await openInfo(page, { chats, members: onlyMe });
  await sheet.getByRole('button', { name: 'Leave group' }).click();
  await expect(sheet.getByText("Leave this group? You stop getting its messages. You're its only admin, so the longest-standing member becomes admin.")).toBeVisible();
  await sheet.getByRole('button', { name: 'Cancel' }).click();

  await page.evaluate(() => fake.on('group_leave', () => { throw new Error('the hub is unreachable'); }));
  await sheet.getByRole('button', { name: 'Leave group' }).click();
  await sheet.getByRole('button', { name: 'Leave', exact: true }).click();
  await expect(sheet.getByText('the hub is unreachable')).toBeVisible();

  await page.evaluate(() => {
    fake.on('group_leave', () => null);
    (window as any).members[1].admin = true;
  });
  await page.keyboard.press('Escape');
  sheet = await openInfo(page, { chats, members: onlyMe });
  await sheet.getByRole('button', { name: 'Leave group' }).click();
  await expect(sheet.getByText('Leave this group? You stop getting its messages.', { exact: true })).toBeVisible();
  await sheet.getByRole('button', { name: 'Leave', exact: true }).click();
  await expect(sheet).toHaveCount(0);
  expect(await named(page, 'group_leave')).toEqual([{ chat: 'g:a' }, { chat: 'g:a' }]);
});

test('a group the user left shows its members and nothing to change', async ({ page, openApp }) => {
  await openApp(setup, { chats: [group({ left: true }), contact('zed')], members });
  const sheet = await openInfo(page);
  await expect(row(page, 'bob-id')).toBeVisible();
  await expect(sheet.getByRole('button')).toHaveCount(1); // Close
  await expect(sheet.getByRole('textbox')).toHaveCount(0);
});

test('the chat header\'s picture and a stuck group\'s "Re-create" open the sheet; an action reloads the chat\'s history', async ({ page, openApp }) => {
  await openApp(setup, { chats: [group({ stuck: true }), contact('zed')], members });
  await page.locator('button[data-chat="g:a"]').click();
  const view = page.getByRole('region', { name: 'Alpine' });
  await expect(view.getByText("Messages still work. To change who's in it again, re-create the group.")).toBeVisible();
  await view.locator('header').getByRole('button', { name: 'Group info' }).first().click();
  const sheet = page.getByRole('dialog', { name: 'Group info' });
  await expect(sheet.getByText('3 people')).toBeVisible();

  const pages = (await named(page, 'history_page')).filter((a: any) => a.chat === 'g:a').length;
  await sheet.getByRole('button', { name: 'Move to my server' }).click();
  await expect(sheet.getByText('Moved to your server.')).toBeVisible();
  await expect.poll(async () => (await named(page, 'history_page')).filter((a: any) => a.chat === 'g:a').length)
    .toBeGreaterThan(pages);
  await page.keyboard.press('Escape');
  await expect(sheet).toHaveCount(0);

  await view.getByRole('button', { name: 'Re-create', exact: true }).click();
  await expect(sheet.getByRole('button', { name: 'Re-create group' })).toBeVisible();
});

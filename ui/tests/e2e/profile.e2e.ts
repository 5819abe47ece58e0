// The profile sheet of a direct chat's contact, and the sheet frame it lies in.
import { test, expect } from './fixture';
import { base, CHAT, KAT, clickBackdrop, named, open } from './people';

const card = {
  name: 'Kat Lind', bio: 'Knits. Climbs.', has_avatar: false, v: 3, invite: null,
  links: [{ url: 'https://kat.example/knits', domain: 'kat.example' }],
};

test('the sheet closes on its backdrop, its close button and Escape, not on clicks inside, and keeps the focus', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [['m1', KAT, 0, 'hi']], profile: card });
  const header = page.locator('header');
  const sheet = page.getByRole('dialog', { name: `Profile of @${KAT}` });
  const opener = header.getByRole('button', { name: 'Profile' }).first();

  const ways = [
    ['backdrop', () => clickBackdrop(page)],
    ['close button', () => sheet.getByRole('button', { name: 'Close' }).click()],
    ['Escape', () => page.keyboard.press('Escape')],
  ] as const;
  for (const [way, close] of ways) {
    await opener.click();
    await expect(sheet, way).toBeVisible();
    await sheet.getByText('Knits. Climbs.').click();
    await sheet.getByText('Public profile').click();
    await expect(sheet, `${way}: a click inside keeps it`).toBeVisible();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      expect(await sheet.evaluate((el) => el.contains(document.activeElement)), `${way}: tab ${i}`).toBe(true);
    }
    await close();
    await expect(sheet, way).toHaveCount(0);
    await expect(opener, `${way}: the focus goes back`).toBeFocused();
  }
  // The stored card once with the view, then the server's on each of the three openings.
  const asked = (await named(page, 'profile')).filter((a: { id: string }) => a.id === 'kat-id');
  expect(asked.filter((a: { refresh: boolean }) => !a.refresh)).toHaveLength(1);
  expect(asked.filter((a: { refresh: boolean }) => a.refresh).length).toBeGreaterThanOrEqual(3);
});

test('the sheet shows the person, their presence and what they published; links open in the browser', async ({ page, openApp }) => {
  await open(page, openApp, {
    chat: { ...base, presence: { state: 'away', status: 'at lunch' } }, rows: [], profile: card,
  });
  await page.locator('header').getByRole('button', { name: 'Profile' }).first().click();
  const sheet = page.getByRole('dialog', { name: `Profile of @${KAT}` });
  await expect(sheet.getByText('Kat Lind')).toBeVisible();
  await expect(sheet.getByText(`@${KAT}`, { exact: true })).toBeVisible();
  await expect(sheet.getByText('Away · at lunch')).toBeVisible();
  await expect(sheet.getByText('Knits. Climbs.')).toBeVisible();
  await expect(sheet.getByText('kat.example', { exact: true })).toBeVisible();
  await expect(sheet.getByText('Anyone can publish any name and picture. The handle is what identifies them.')).toBeVisible();
  await sheet.getByRole('button', { name: 'kat.example/knits' }).click();
  await expect.poll(() => named(page, 'open_url')).toEqual([{ url: 'https://kat.example/knits' }]);
});

test('the sheet waits for the first answer, then shows a missing profile; a first failure shows its text', async ({ page, openApp }) => {
  await open(page, openApp, { chat: { ...base, presence: { state: 'offline' } }, rows: [] });
  // The server's answer never comes: the stored card, none, shows meanwhile.
  await page.evaluate(() => fake.on('profile', () => new Promise(() => {})));
  await page.locator('header').getByRole('button', { name: 'Profile' }).first().click();
  const sheet = page.getByRole('dialog', { name: `Profile of @${KAT}` });
  await expect(sheet.getByText("@kat hasn't published a profile.")).toBeVisible();
  await expect(sheet.getByText('Offline')).toHaveCount(0);
  // The first name when nothing is published.
  await expect(sheet.getByText('kat', { exact: true })).toBeVisible();

  await page.reload();
  await page.evaluate(() => fake.on('profile', () => { throw new Error('Error: profile server unreachable'); }));
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  await page.locator('header').getByRole('button', { name: 'Profile' }).first().click();
  await expect(page.getByRole('dialog', { name: `Profile of @${KAT}` }).getByText('profile server unreachable', { exact: true }))
    .toBeVisible();
});

test('"Loading…" shows until the first answer, and a later failure keeps what is shown', async ({ page, openApp }) => {
  await openApp((c) => {
    (window as any).chat = c;
    fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
    fake.on('chats', () => [(window as any).chat]);
    fake.on('history_page', () => ({ messages: [], start: 0, total: 0 }));
    const held: ((v: unknown) => void)[] = [];
    (window as any).held = held;
    fake.on('profile', ({ id }) => (id === 'kat-id' ? new Promise((done) => held.push(done)) : null));
  }, base);
  await page.locator(`button[data-chat="${CHAT}"]`).click();
  await page.locator('header').getByRole('button', { name: 'Profile' }).first().click();
  const sheet = page.getByRole('dialog', { name: `Profile of @${KAT}` });
  await expect(sheet.getByText('Loading…')).toBeVisible();
  await page.evaluate((c) => (window as any).held.splice(0).forEach((done: (v: unknown) => void) => done(c)),
    { name: 'Kat Lind', bio: 'first card', links: [] });
  await expect(sheet.getByText('first card')).toBeVisible();
  await page.evaluate(() => fake.on('profile', () => { throw new Error('gone'); }));
  await page.keyboard.press('Escape');
  await page.locator('header').getByRole('button', { name: 'Profile' }).first().click();
  await expect.poll(async () => (await named(page, 'profile')).filter((a: any) => a.id === 'kat-id').length).toBeGreaterThan(3);
  await expect(sheet.getByText('first card')).toBeVisible();
  await expect(sheet.getByText('gone')).toHaveCount(0);
});

const lines = [
  ['yes', 'Verified', 'Nobody is in the middle of your chat.', 'Verify again'],
  ['changed', 'Not verified', "They have a device you didn't verify.", 'Verify again'],
  [false, 'Not verified', 'Check nobody is in the middle of your chat.', 'Verify'],
] as const;
for (const [verified, mark, text, button] of lines) {
  test(`the verification line of a chat verified=${verified}, and its button starts verifying`, async ({ page, openApp }) => {
    await open(page, openApp, { chat: { ...base, verified }, rows: [], profile: card });
    await page.evaluate(() => fake.on('verify_status', () => ({ state: 'waiting', retry: false })));
    await page.locator('header').getByRole('button', { name: 'Profile' }).first().click();
    const sheet = page.getByRole('dialog', { name: `Profile of @${KAT}` });
    await expect(sheet.getByText(text)).toBeVisible();
    await expect(sheet.getByText(mark, { exact: true })).toBeVisible();
    await expect(sheet.getByRole('button', { name: 'Compare in person' })).toBeVisible();
    await sheet.getByRole('button', { name: button, exact: true }).click();
    await expect(sheet).toHaveCount(0);
    await expect.poll(() => named(page, 'start_verify')).toEqual([{ chat: CHAT }]);
    await expect(page.getByRole('dialog', { name: `Verify @${KAT}` }).getByText(`Waiting for @${KAT}'s app`)).toBeVisible();
  });
}

test('a chat that is not ready shows no verification line', async ({ page, openApp }) => {
  await open(page, openApp, { chat: { ...base, chat_ready: false }, rows: [], profile: card });
  await page.locator('header').getByRole('button', { name: 'Profile' }).first().click();
  const sheet = page.getByRole('dialog', { name: `Profile of @${KAT}` });
  await expect(sheet.getByText('Knits. Climbs.')).toBeVisible();
  await expect(sheet.getByRole('button', { name: /Verify|Compare in person/ })).toHaveCount(0);
});

test('the run picture and the request banner open the profile sheet', async ({ page, openApp }) => {
  const log = await open(page, openApp, { chat: base, rows: [['m1', KAT, 0, 'hi']], profile: card });
  await log.getByRole('button', { name: 'Profile' }).click();
  const sheet = page.getByRole('dialog', { name: `Profile of @${KAT}` });
  await expect(sheet.getByText('Kat Lind')).toBeVisible();
  await page.keyboard.press('Escape');

  await page.evaluate(() => { (window as any).chat = { ...(window as any).chat, state: 'pending-in', chat_ready: false }; });
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'contact-request', chat: 'd:kat' }]));
  await page.getByRole('button', { name: 'See their public profile' }).click();
  await expect(sheet.getByText('Kat Lind')).toBeVisible();
});

test("a group's picture and info button ask for the group-info sheet", async ({ page, openApp }) => {
  const group = { ...base, chat: 'g:band', kind: 'group', title: 'Band', handle: null, peer: null, group: { people: 3 } };
  await open(page, openApp, { chat: group, rows: [] });
  await page.evaluate(() => {
    (window as any).asked = [];
    window.addEventListener('corvane:open-group-info', (e) => (window as any).asked.push((e as CustomEvent).detail));
  });
  const header = page.locator('header');
  const sheet = page.getByRole('dialog', { name: 'Group info' });
  await header.getByRole('button', { name: 'Group info' }).first().click();
  await expect(sheet).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(sheet).toHaveCount(0);
  await header.getByRole('button', { name: 'Group info' }).last().click();
  await expect(sheet).toBeVisible();
  expect(await page.evaluate(() => (window as any).asked)).toEqual(['g:band', 'g:band']);
});

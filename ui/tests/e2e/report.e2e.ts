// The report dialog: whom it reports, what it offers to include, and what it sends.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';
import { base, CHAT, KAT, clickBackdrop, named, open } from './people';

const dialog = (page: Page, handle = KAT) => page.getByRole('dialog', { name: `Report @${handle}` });
const R = { reportable: true };

test('reporting from a message ticks it; the summary follows the choices, and the report blocks too', async ({ page, openApp }) => {
  const log = await open(page, openApp, {
    chat: base,
    rows: [
      ['m1', KAT, 0, 'first', R],
      ['m2', 'me', 1, 'mine'],
      ['m3', KAT, 2, 'not reportable'],
      ['m4', KAT, 3, 'the bad one', R],
    ],
  });
  await log.getByText('the bad one').hover();
  await log.getByRole('button', { name: 'Report' }).click();
  const d = dialog(page);
  await expect(d.getByText('Report @kat', { exact: true })).toBeVisible();
  await expect(d.getByText(`Your server's admin gets the messages you tick, decrypted, with their signatures, which prove @${KAT} sent them. Nothing else from this chat is shared.`))
    .toBeVisible();
  const boxes = d.getByRole('group', { name: 'Messages to include' }).getByRole('checkbox');
  await expect(boxes).toHaveCount(2);
  await expect(d.getByRole('checkbox', { name: /the bad one/ })).toBeChecked();
  await expect(d.getByRole('checkbox', { name: /first/ })).not.toBeChecked();
  await expect(d.getByRole('checkbox', { name: /first/ })).toHaveAccessibleName(/first.*Today, /);
  await expect(d.getByText('Sharing 1 message, with your server only.')).toBeVisible();

  const send = d.getByRole('button', { name: 'Report' });
  const reason = d.getByRole('textbox', { name: "What's wrong?" });
  await expect(reason).toHaveAttribute('placeholder', 'Spam, harassment, a threat…');
  await expect(reason).toHaveAttribute('maxlength', '1000');
  await expect(send).toBeDisabled();
  await reason.fill('   ');
  await expect(send).toBeDisabled();
  await reason.fill('threats');
  await d.getByRole('checkbox', { name: /first/ }).check();
  await d.getByRole('checkbox', { name: 'Also send it to their server (chat.example)' }).check();
  await expect(d.getByText('Sharing 2 messages, with your server and theirs.')).toBeVisible();
  await d.getByRole('checkbox', { name: 'Block @kat too' }).check();

  await page.evaluate(() => fake.on('report', () => new Promise((done) => { (window as any).finish = done; })));
  await send.click();
  await expect(d.getByRole('button', { name: 'Sending' })).toBeDisabled();
  expect(await named(page, 'report')).toEqual([
    { chat: CHAT, msgs: ['m1', 'm4'], reason: 'threats', forward: true, block: true, who: null },
  ]);
  const chatsBefore = (await named(page, 'chats')).length;
  await page.evaluate(() => (window as any).finish(null));
  await expect(d).toHaveCount(0);
  await expect(page.locator('.status-line').getByText('Reported, and blocked.')).toBeVisible();
  await expect.poll(async () => (await named(page, 'chats')).length).toBeGreaterThan(chatsBefore);
});

test('reporting from the chat options ticks nothing and names the person', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [['m1', KAT, 0, 'hello', R]] });
  await page.locator('header').getByRole('button', { name: 'Chat options' }).click();
  await page.getByRole('menuitem', { name: 'Report' }).click();
  const d = dialog(page);
  await expect(d.getByRole('checkbox', { name: /hello/ })).not.toBeChecked();
  await expect(d.getByText('Sharing no messages, only the reason, with your server only.')).toBeVisible();
  await d.getByRole('textbox', { name: "What's wrong?" }).fill('spam');
  await d.getByRole('button', { name: 'Report' }).click();
  await expect(d).toHaveCount(0);
  expect(await named(page, 'report')).toEqual([
    { chat: CHAT, msgs: [], reason: 'spam', forward: false, block: false, who: 'kat-id' },
  ]);
  await expect(page.locator('.status-line').getByText("Reported. Thanks: your server's admin will look at it.")).toBeVisible();
});

test('in a group the sender is reported, without a block', async ({ page, openApp }) => {
  const group = { ...base, chat: 'g:band', kind: 'group', title: 'Band', handle: null, peer: null, group: { people: 3 } };
  const log = await open(page, openApp, {
    chat: group,
    rows: [['m1', 'bo.other.example', 0, 'from bo', R], ['m2', KAT, 1, 'from kat', R]],
  });
  await log.getByText('from bo').hover();
  await log.getByRole('button', { name: 'Report' }).click();
  const d = dialog(page, 'bo.other.example');
  await expect(d.getByText('Report @bo', { exact: true })).toBeVisible();
  await expect(d.getByRole('group', { name: 'Messages to include' }).getByRole('checkbox')).toHaveCount(1);
  await expect(d.getByRole('checkbox', { name: /from bo/ })).toBeChecked();
  await expect(d.getByRole('checkbox', { name: /from kat/ })).toHaveCount(0);
  await expect(d.getByRole('checkbox', { name: 'Also send it to their server (other.example)' })).toBeVisible();
  await expect(d.getByText(/^Block/)).toHaveCount(0);
  await d.getByRole('textbox', { name: "What's wrong?" }).fill('spam');
  await d.getByRole('button', { name: 'Report' }).click();
  await expect.poll(() => named(page, 'report')).toEqual([
    { chat: 'g:band', msgs: ['m1'], reason: 'spam', forward: false, block: false, who: null },
  ]);
});

test('files show by name and are named in the summary; Cancel sends nothing', async ({ page, openApp }) => {
  const log = await open(page, openApp, {
    chat: base,
    rows: [['m1', KAT, 0, 'look', { ...R, files: [{ name: 'a.pdf' }, { name: 'b.png' }] }]],
  });
  await log.getByText('look').hover();
  await log.getByRole('button', { name: 'Report' }).click();
  const d = dialog(page);
  await expect(d.getByText('look 📎 a.pdf, 📎 b.png')).toBeVisible();
  await expect(d.getByText('Sharing 1 message, with your server only. Their files go too: the admin can open those, and only those.'))
    .toBeVisible();
  await d.getByRole('checkbox', { name: /look/ }).uncheck();
  await expect(d.getByText('Sharing no messages, only the reason, with your server only.')).toBeVisible();
  await d.getByRole('button', { name: 'Cancel' }).click();
  await expect(d).toHaveCount(0);
  expect(await named(page, 'report')).toEqual([]);
});

test('a request from someone who wrote nothing here can still be reported, from its banner', async ({ page, openApp }) => {
  await open(page, openApp, { chat: { ...base, state: 'pending-in', chat_ready: false }, rows: [] });
  await page.getByRole('button', { name: 'Report' }).click();
  const d = dialog(page);
  await expect(d.getByText(`No messages from @${KAT} on this device. You can still report them, with a reason.`)).toBeVisible();
  await d.getByRole('textbox', { name: "What's wrong?" }).fill('unwanted');
  await d.getByRole('button', { name: 'Report' }).click();
  await expect.poll(() => named(page, 'report')).toEqual([
    { chat: CHAT, msgs: [], reason: 'unwanted', forward: false, block: false, who: 'kat-id' },
  ]);
});

test('the newest 30 messages of the person are offered', async ({ page, openApp }) => {
  const rows: [string, string, number, string, Record<string, unknown>][] = [];
  for (let i = 0; i < 35; i++) rows.push([`m${i}`, KAT, i, `note ${i}`, R]);
  await open(page, openApp, { chat: base, rows });
  await page.locator('header').getByRole('button', { name: 'Chat options' }).click();
  await page.getByRole('menuitem', { name: 'Report' }).click();
  const boxes = dialog(page).getByRole('checkbox', { name: /^note / });
  await expect(boxes).toHaveCount(30);
  await expect(dialog(page).getByRole('checkbox', { name: /^note 4 / })).toHaveCount(0);
  await expect(dialog(page).getByRole('checkbox', { name: /^note 5 / })).toHaveCount(1);
});

test('a refused report shows its text and keeps the dialog; it closes on its backdrop, close button and Escape', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [['m1', KAT, 0, 'hello', R]] });
  await page.evaluate(() => fake.on('report', () => { throw new Error('Error: reports are off on this server'); }));
  const openIt = async () => {
    await page.locator('header').getByRole('button', { name: 'Chat options' }).click();
    await page.getByRole('menuitem', { name: 'Report' }).click();
    await expect(dialog(page)).toBeVisible();
  };
  await openIt();
  await dialog(page).getByRole('textbox', { name: "What's wrong?" }).fill('spam');
  await dialog(page).getByRole('button', { name: 'Report' }).click();
  await expect(dialog(page).getByText('reports are off on this server', { exact: true })).toBeVisible();
  await expect(dialog(page).getByRole('button', { name: 'Report' })).toBeEnabled();
  const ways = [
    ['backdrop', () => clickBackdrop(page)],
    ['close button', () => dialog(page).getByRole('button', { name: 'Close' }).click()],
    ['Escape', () => page.keyboard.press('Escape')],
  ] as const;
  for (const [i, [way, close]] of ways.entries()) {
    if (i > 0) await openIt();
    await dialog(page).getByText('Messages to include').click();
    await expect(dialog(page), way).toBeVisible();
    await close();
    await expect(dialog(page), way).toHaveCount(0);
  }
});

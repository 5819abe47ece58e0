// Verifying a direct chat: the header's and the menu's ways in, the code panel through its
// states, the changed-device notice, and the in-person panel with pasting and scanning.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';
import { base, CHAT, KAT, clickBackdrop, named, open } from './people';

// Scripts `verify_status`: each answer in turn, the last one repeated.
async function statuses(page: Page, list: unknown[]) {
  await page.evaluate((l) => {
    const queue = [...l];
    fake.on('verify_status', () => (queue.length > 1 ? queue.shift() : queue[0]));
  }, list);
}

const panel = (page: Page) => page.getByRole('dialog', { name: `Verify @${KAT}`, exact: true });
const header = (page: Page) => page.locator('header');

test('"Verify" in the header starts verifying; the panel waits, and "Cancel" ends it', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await statuses(page, [{ state: 'waiting', retry: false }]);
  const verify = header(page).getByRole('button', { name: 'Verify', exact: true });
  await expect(header(page).getByText('Not verified')).toBeVisible();
  await expect(verify).toHaveAttribute('title', `Compare a code with @${KAT} to check nobody is in the middle of this chat`);
  await verify.click();
  await expect.poll(() => named(page, 'start_verify')).toEqual([{ chat: CHAT }]);
  await expect(panel(page).getByText(`Waiting for @${KAT}'s app`)).toBeVisible();
  await expect(panel(page).getByText("They don't need to do anything yet.")).toBeVisible();
  // While a panel shows, the header doesn't offer a second start.
  await expect(verify).toHaveCount(0);
  // The status is read again and again while polling.
  await expect.poll(async () => (await named(page, 'verify_status')).length, { timeout: 20_000 }).toBeGreaterThan(2);
  await panel(page).getByRole('button', { name: 'Cancel' }).click();
  await expect(panel(page)).toHaveCount(0);
  await expect.poll(() => named(page, 'cancel_verify')).toEqual([{ chat: CHAT }]);
  await expect(verify).toBeVisible();
});

test('"They match" confirms the shown code, closes the panel and reloads chats and history', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await statuses(page, [{ state: 'code', code: '1234-5678-9012', retry: false }]);
  await header(page).getByRole('button', { name: 'Verify', exact: true }).click();
  await expect(panel(page).getByText('Verification code', { exact: true })).toBeVisible();
  await expect(panel(page).getByText('1234-5678-9012')).toBeVisible();
  await expect(panel(page).getByText(`Compare it with @${KAT}, on a call or in person.`, { exact: false })).toBeVisible();
  const chatsBefore = (await named(page, 'chats')).length;
  const historyBefore = (await named(page, 'history_page')).length;
  // The round ends once the core has the answer; before it, the panel still polls and must
  // still find the code.
  await page.evaluate(() => fake.on('confirm_verify', () => { fake.on('verify_status', () => null); return null; }));
  await panel(page).getByRole('button', { name: 'They match' }).click();
  await expect.poll(() => named(page, 'confirm_verify')).toEqual([{ chat: CHAT, code: '1234-5678-9012', matches: true }]);
  await expect(panel(page)).toHaveCount(0);
  await expect.poll(async () => (await named(page, 'chats')).length).toBeGreaterThan(chatsBefore);
  await expect.poll(async () => (await named(page, 'history_page')).length).toBeGreaterThan(historyBefore);
});

test('a first mismatch checks once more; a second mismatch closes the panel', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await statuses(page, [{ state: 'code', code: '1111-2222', retry: false }]);
  await header(page).getByRole('button', { name: 'Verify', exact: true }).click();
  await expect(panel(page).getByText('1111-2222')).toBeVisible();
  // The core checks once more after it has the answer, not before.
  await page.evaluate(() => fake.on('confirm_verify', () => {
    fake.on('verify_status', () => ({ state: 'waiting', retry: true }));
    return null;
  }));
  await panel(page).getByRole('button', { name: "They don't match" }).click();
  await expect(panel(page).getByText("The codes didn't match. Checking once more with the latest account details")).toBeVisible();
  await expect(panel(page).getByText('This takes a moment.')).toBeVisible();
  await statuses(page, [{ state: 'code', code: '3333-4444', retry: true }]);
  await expect(panel(page).getByText('Verification code, second try')).toBeVisible();
  await expect(panel(page).getByText('3333-4444')).toBeVisible();
  await panel(page).getByRole('button', { name: "They don't match" }).click();
  await expect(panel(page)).toHaveCount(0);
  expect(await named(page, 'confirm_verify')).toEqual([
    { chat: CHAT, code: '1111-2222', matches: false },
    { chat: CHAT, code: '3333-4444', matches: false },
  ]);
  // Polling stopped: the panel stays closed though the core would still answer a code.
  await expect(header(page).getByRole('button', { name: 'Verify', exact: true })).toBeVisible();
});

test('a refused confirmation shows in the error line and reads the status again', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await statuses(page, [{ state: 'code', code: '1111-2222', retry: false }]);
  await page.evaluate(() => fake.on('confirm_verify', () => { throw new Error('Error: The code changed. Compare the new one.'); }));
  await header(page).getByRole('button', { name: 'Verify', exact: true }).click();
  await expect(panel(page).getByText('1111-2222')).toBeVisible();
  await statuses(page, [{ state: 'code', code: '5555-6666', retry: false }]);
  await panel(page).getByRole('button', { name: 'They match' }).click();
  await expect(page.locator('.status-line').getByText('The code changed. Compare the new one.', { exact: true })).toBeVisible();
  await expect(panel(page).getByText('5555-6666')).toBeVisible();
});

test('a failed round shows why; "Try again" starts again and "Close" cancels', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await statuses(page, [{ state: 'failed', why: 'Their app stopped answering.' }]);
  await header(page).getByRole('button', { name: 'Verify', exact: true }).click();
  await expect(panel(page).getByText('Their app stopped answering.')).toBeVisible();
  await panel(page).getByRole('button', { name: 'Try again' }).click();
  await expect.poll(async () => (await named(page, 'start_verify')).length).toBe(2);
  await panel(page).getByRole('button', { name: 'Close' }).click();
  await expect(panel(page)).toHaveCount(0);
  await expect.poll(() => named(page, 'cancel_verify')).toEqual([{ chat: CHAT }]);
});

test('a refused start shows in the error line', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await page.evaluate(() => fake.on('start_verify', () => { throw new Error('Error: no devices to verify'); }));
  await header(page).getByRole('button', { name: 'Verify', exact: true }).click();
  await expect(page.locator('.status-line').getByText('no devices to verify', { exact: true })).toBeVisible();
});

test('the core saying a round runs opens the panel without a start here', async ({ page, openApp }) => {
  await open(page, openApp, { chat: { ...base, verifying: true }, rows: [] });
  await statuses(page, [{ state: 'code', code: '7777-8888', retry: false }]);
  await expect(panel(page).getByText('7777-8888')).toBeVisible();
  expect(await named(page, 'start_verify')).toEqual([]);
  await expect(header(page).getByText('Not verified')).toHaveCount(0);
});

const menus = [
  ['not verified', { verified: false }, `Verify @Kat`],
  ['verified', { verified: 'yes' }, 'Verify again'],
  ['not ready', { chat_ready: false }, null],
] as const;
for (const [what, extra, item] of menus) {
  test(`the chat options of a chat ${what} offer ${item ?? 'no verification'}, and Report`, async ({ page, openApp }) => {
    await open(page, openApp, { chat: { ...base, ...extra }, rows: [] });
    await header(page).getByRole('button', { name: 'Chat options' }).click();
    const menu = page.getByRole('menu', { name: 'Chat options' });
    await expect(menu.getByRole('menuitem', { name: 'Report' })).toBeVisible();
    if (item === null) {
      await expect(menu.getByRole('menuitem', { name: /^Verify/ })).toHaveCount(0);
      return;
    }
    await menu.getByRole('menuitem', { name: item }).click();
    await expect(menu).toHaveCount(0);
    await expect.poll(() => named(page, 'start_verify')).toEqual([{ chat: CHAT }]);
  });
}

test('a verified chat is marked in the header and offers no Verify button', async ({ page, openApp }) => {
  await open(page, openApp, { chat: { ...base, verified: 'yes' }, rows: [] });
  await expect(header(page).getByText('Verified', { exact: true }))
    .toHaveAttribute('title', `You verified @${KAT}: nobody is in the middle of this chat`);
  await expect(header(page).getByRole('button', { name: 'Verify', exact: true })).toHaveCount(0);
});

test('a changed device shows the notice until a panel opens; "Verify again" starts verifying', async ({ page, openApp }) => {
  await open(page, openApp, { chat: { ...base, verified: 'changed' }, rows: [] });
  const notice = page.getByText(`@${KAT} has a device you didn't verify.`);
  await expect(notice).toBeVisible();
  await expect(page.getByText("If you didn't expect that, ask them about it before sharing anything sensitive.")).toBeVisible();
  await statuses(page, [{ state: 'waiting', retry: false }]);
  await page.getByRole('button', { name: 'Verify again' }).click();
  await expect(panel(page).getByText(`Waiting for @${KAT}'s app`)).toBeVisible();
  await expect(notice).toHaveCount(0);
  await panel(page).getByRole('button', { name: 'Cancel' }).click();
  await expect(notice).toBeVisible();
});

// ---- In person ----------------------------------------------------------------------------

const inPerson = (page: Page) => page.getByRole('dialog', { name: `Verify @${KAT} in person` });
const QR = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>';

async function openInPerson(page: Page) {
  await statuses(page, [{ state: 'waiting', retry: false }]);
  await header(page).getByRole('button', { name: 'Verify', exact: true }).click();
  await panel(page).getByRole('button', { name: 'Compare in person' }).click();
  await expect(inPerson(page)).toBeVisible();
}

test('the in-person panel shows this account\'s code and checks a pasted one; a match ends the round', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await page.evaluate((qr) => {
    fake.on('verify_qr', () => ({ qr }));
    fake.on('verify_scanned', ({ scanned }) => scanned === 'qd:kat');
  }, QR);
  await openInPerson(page);
  const sheet = inPerson(page);
  await expect(panel(page)).toHaveCount(0);
  await expect(sheet.getByRole('img', { name: 'Your verification QR code' })).toBeVisible();
  await expect(sheet.getByText(`Yours, for @${KAT} to scan.`)).toBeVisible();
  await expect(sheet.getByText(`Only do this with @${KAT} next to you. Each of you scans the other's code.`)).toBeVisible();
  // Chromium here offers no QR detector: only pasting.
  await expect(sheet.getByText("This app can't use the camera to scan. Read their code with your phone's camera, then paste the text it holds."))
    .toBeVisible();
  await expect(sheet.getByRole('button', { name: 'Scan their code' })).toHaveCount(0);
  const field = sheet.getByRole('textbox', { name: 'Text from their QR code' });
  const check = sheet.getByRole('button', { name: 'Check' });
  await expect(field).toHaveAttribute('placeholder', 'qd:…');
  await expect(check).toBeDisabled();
  await field.fill('   ');
  await expect(check).toBeDisabled();

  await field.fill('qd:someone-else');
  await check.click();
  await expect(sheet.getByText('That code is for a different account than the one in this chat. If you scanned ' +
    `@${KAT}'s own screen, someone may be in the middle of this chat: don't share anything sensitive until you've sorted it out.`))
    .toBeVisible();
  await expect(sheet).toBeVisible();

  const chatsBefore = (await named(page, 'chats')).length;
  await field.fill('qd:kat');
  await check.click();
  await expect(sheet.getByText(`@${KAT} is verified on this device. Now let them scan yours, so they can verify you too.`))
    .toBeVisible();
  await expect(field).toHaveCount(0);
  expect(await named(page, 'verify_scanned')).toEqual([
    { chat: CHAT, scanned: 'qd:someone-else' }, { chat: CHAT, scanned: 'qd:kat' },
  ]);
  await expect.poll(async () => (await named(page, 'chats')).length).toBeGreaterThan(chatsBefore);
  await sheet.getByRole('button', { name: 'Done' }).click();
  await expect(sheet).toHaveCount(0);
  // The round ended with the match: no code panel comes back.
  await expect(panel(page)).toHaveCount(0);
});

test('the in-person panel closes on its backdrop, close button and Escape, and a failing check shows its text', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await page.evaluate(() => fake.on('verify_scanned', () => { throw new Error('Error: that is not a verification code'); }));
  const ways = [
    ['backdrop', () => clickBackdrop(page)],
    ['close button', () => inPerson(page).getByRole('button', { name: 'Close' }).first().click()],
    ['Escape', () => page.keyboard.press('Escape')],
  ] as const;
  for (const [way, close] of ways) {
    if (await panel(page).count()) await panel(page).getByRole('button', { name: 'Compare in person' }).click();
    else await openInPerson(page);
    await inPerson(page).getByText(`Yours, for @${KAT} to scan.`).click();
    await expect(inPerson(page), way).toBeVisible();
    await close();
    await expect(inPerson(page), way).toHaveCount(0);
    // Closing it leaves the round going: the code panel is back.
    await expect(panel(page), way).toBeVisible();
  }
  await panel(page).getByRole('button', { name: 'Compare in person' }).click();
  await inPerson(page).getByRole('textbox', { name: 'Text from their QR code' }).fill('qd:x');
  await inPerson(page).getByRole('button', { name: 'Check' }).click();
  await expect(inPerson(page).getByText('that is not a verification code', { exact: true })).toBeVisible();
});

test('the profile sheet opens the in-person panel and closes itself', async ({ page, openApp }) => {
  await open(page, openApp, { chat: base, rows: [] });
  await header(page).getByRole('button', { name: 'Profile' }).first().click();
  await page.getByRole('dialog', { name: `Profile of @${KAT}` }).getByRole('button', { name: 'Compare in person' }).click();
  await expect(inPerson(page)).toBeVisible();
  await expect(page.getByRole('dialog', { name: `Profile of @${KAT}` })).toHaveCount(0);
  await expect.poll(() => named(page, 'verify_qr')).toEqual([{}]);
});

// A stand-in camera and QR detector: the detector reads the codes in `window.codes` in turn.
function fakeCamera(arg: { codes: string[]; refuse: string | null }) {
  (window as any).codes = [...arg.codes];
  (window as any).stopped = 0;
  class BarcodeDetector {
    static async getSupportedFormats() { return ['qr_code']; }
    async detect() {
      const c = (window as any).codes;
      return c.length ? [{ rawValue: c.shift() }] : [];
    }
  }
  Object.defineProperty(window, 'BarcodeDetector', { value: BarcodeDetector });
  const media = {
    async getUserMedia(constraints: any) {
      (window as any).constraints = constraints;
      if (arg.refuse) throw new Error(arg.refuse);
      const canvas = document.createElement('canvas');
      canvas.getContext('2d')!.fillRect(0, 0, 10, 10);
      const stream = canvas.captureStream(5);
      for (const t of stream.getTracks()) {
        const stop = t.stop.bind(t);
        t.stop = () => { (window as any).stopped++; stop(); };
      }
      return stream;
    },
  };
  Object.defineProperty(navigator, 'mediaDevices', { value: media, configurable: true });
}

test('scanning ignores other codes, takes the first "qd:" text trimmed, and stops the camera', async ({ page, openApp }) => {
  await page.addInitScript(fakeCamera, { codes: ['https://elsewhere.example', '  qd:kat  '], refuse: null });
  await open(page, openApp, { chat: base, rows: [] });
  await page.evaluate(() => {
    fake.on('verify_scanned', () => true);
  });
  await openInPerson(page);
  const sheet = inPerson(page);
  await expect(sheet.getByText('Or paste the text it holds.')).toBeVisible();
  await sheet.getByRole('button', { name: 'Scan their code' }).click();
  await expect.poll(() => named(page, 'verify_scanned')).toEqual([{ chat: CHAT, scanned: 'qd:kat' }]);
  await expect(sheet.getByText(`@${KAT} is verified on this device.`, { exact: false })).toBeVisible();
  expect(await page.evaluate(() => (window as any).stopped)).toBeGreaterThan(0);
  expect(await page.evaluate(() => (window as any).constraints)).toEqual({ video: { facingMode: 'environment' }, audio: false });
});

test('"Stop scanning" turns the camera off; a refused camera says so', async ({ page, openApp }) => {
  await page.addInitScript(fakeCamera, { codes: [], refuse: null });
  await open(page, openApp, { chat: base, rows: [] });
  await openInPerson(page);
  const sheet = inPerson(page);
  await sheet.getByRole('button', { name: 'Scan their code' }).click();
  await sheet.getByRole('button', { name: 'Stop scanning' }).click();
  await expect(sheet.getByRole('button', { name: 'Scan their code' })).toBeVisible();
  expect(await page.evaluate(() => (window as any).stopped)).toBeGreaterThan(0);
  expect(await named(page, 'verify_scanned')).toEqual([]);

  await page.evaluate(() => {
    (navigator.mediaDevices as any).getUserMedia = async () => { throw new Error('Permission denied'); };
  });
  await sheet.getByRole('button', { name: 'Scan their code' }).click();
  await expect(sheet.getByText("Couldn't use the camera: Permission denied")).toBeVisible();
  await expect(sheet.getByRole('button', { name: 'Scan their code' })).toBeVisible();
});

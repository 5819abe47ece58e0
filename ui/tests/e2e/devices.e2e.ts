// The "Your devices" sheet in the built page, with a stand-in for the native side: the device
// list and removing one, linking a new device by its code or by scanning its QR code, the wait
// that asks every two seconds, and cancelling it. The page's clock is the test's, so the waits
// run when the test says.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

function setup() {
  const w = window as any;
  w.deviceList = [
    { key: 'aa', name: 'Laptop', this_device: true },
    { key: 'bb', name: 'Old phone', this_device: false },
  ];
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' }));
  fake.on('chats', () => []);
  fake.on('drafts', () => ({}));
  fake.on('my_presence', () => ({ state: 'online', status: '' }));
  fake.on('accounts', () => [{ index: 0, active: true, me: { handle: 'ana.chat.example' }, unread: 0 }]);
  fake.on('dnd', () => false);
  fake.on('devices', () => w.deviceList);
  fake.on('start_approval', () => '4829-1177');
  fake.on('finish_approval', () => false);
}

// A camera that shows a blank picture and a detector that reads the texts the test queues.
function withCamera(arg: { fail: string }) {
  const w = window as any;
  w.qrTexts = [];
  w.BarcodeDetector = class {
    static async getSupportedFormats() { return ['qr_code', 'ean_13']; }
    async detect() {
      const text = w.qrTexts.shift();
      return text === undefined ? [] : [{ rawValue: text }];
    }
  };
  w.cameraStops = 0;
  Object.defineProperty(navigator, 'mediaDevices', {
    value: {
      async getUserMedia() {
        if (arg.fail) throw new Error(arg.fail);
        const canvas = document.createElement('canvas');
        canvas.width = 8;
        canvas.height = 8;
        canvas.getContext('2d')!.fillRect(0, 0, 8, 8);
        const stream = canvas.captureStream();
        for (const track of stream.getTracks()) {
          const stop = track.stop.bind(track);
          track.stop = () => { w.cameraStops++; stop(); };
        }
        return stream;
      },
    },
  });
}

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);

async function openSheet(page: Page) {
  await page.getByRole('button', { name: 'Your devices' }).click();
  const sheet = page.getByRole('dialog', { name: 'Your devices' });
  await expect(sheet).toBeVisible();
  await expect(sheet.getByText('Old phone')).toBeVisible();
  return sheet;
}

test('the rail and the More menu open the sheet; this device has no Remove; another is removed after asking', async ({ page, openApp }) => {
  await openApp(setup);
  let sheet = await openSheet(page);
  await expect(sheet.locator('[data-device="aa"]')).toContainText('This device');
  await expect(sheet.locator('[data-device="aa"]').getByRole('button')).toHaveCount(0);
  await page.keyboard.press('Escape');
  await expect(sheet).toHaveCount(0);

  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Link a new device' }).click();
  await expect(sheet).toBeVisible();
  await expect(page.getByRole('menu')).toHaveCount(0);
  await expect(sheet.getByRole('heading', { name: 'Link a new device' })).toBeVisible();

  const questions: string[] = [];
  page.once('dialog', (d) => { questions.push(d.message()); void d.dismiss(); });
  await sheet.locator('[data-device="bb"]').getByRole('button', { name: 'Remove' }).click();
  await expect.poll(() => questions).toEqual(['Remove Old phone? It will be signed out and removed from all your chats.']);
  expect(await named(page, 'remove_device')).toEqual([]);

  await page.evaluate(() => fake.on('remove_device', () => { throw new Error('the server refused the chain entry'); }));
  page.once('dialog', (d) => void d.accept());
  await sheet.locator('[data-device="bb"]').getByRole('button', { name: 'Remove' }).click();
  await expect(sheet.getByText('the server refused the chain entry')).toBeVisible();

  await page.evaluate(() => fake.on('remove_device', (a) => {
    (window as any).deviceList = (window as any).deviceList.filter((d: any) => d.key !== a.key);
    return null;
  }));
  page.once('dialog', (d) => void d.accept());
  await sheet.locator('[data-device="bb"]').getByRole('button', { name: 'Remove' }).click();
  await expect(sheet.getByText('Old phone')).toHaveCount(0);
  expect(await named(page, 'remove_device')).toEqual([{ key: 'bb' }, { key: 'bb' }]);
  sheet = page.getByRole('dialog', { name: 'Your devices' });
  await sheet.getByRole('button', { name: 'Close' }).click();
  await expect(sheet).toHaveCount(0);
});

test('a code is approved: the confirmation shows, failures of the wait show and it goes on, then the device is added', async ({ page, openApp }) => {
  await page.clock.install();
  await openApp(setup);
  const sheet = await openSheet(page);
  const continueButton = sheet.getByRole('button', { name: 'Continue' });
  await expect(continueButton).toBeDisabled();
  await expect(sheet.getByRole('button', { name: 'Scan its QR code' })).toHaveCount(0);
  await sheet.getByPlaceholder('Or enter its code: link-…').fill('   ');
  await expect(continueButton).toBeDisabled();

  await page.evaluate(() => fake.on('start_approval', () => new Promise((done) => { (window as any).finish = done; })));
  await sheet.getByPlaceholder('Or enter its code: link-…').fill('link-k3j9');
  await continueButton.click();
  await expect(sheet.getByRole('button', { name: 'Checking' })).toBeDisabled();
  await page.evaluate(() => (window as any).finish('4829-1177'));
  await expect(sheet.getByText('Enter this code on the new device')).toBeVisible();
  await expect(sheet.getByText('4829-1177')).toBeVisible();
  await expect(sheet.getByText('Waiting for the new device')).toBeVisible();
  expect(await named(page, 'start_approval')).toEqual([{ code: 'link-k3j9', name: 'New device', scanned: false }]);

  await page.evaluate(() => fake.on('finish_approval', () => { throw new Error('the new device has not answered'); }));
  await page.clock.runFor(2000);
  await expect(sheet.getByText('the new device has not answered')).toBeVisible();
  await page.evaluate(() => {
    fake.on('finish_approval', () => true);
    (window as any).deviceList.push({ key: 'cc', name: 'New device', this_device: false });
  });
  const loads = (await named(page, 'devices')).length;
  await page.clock.runFor(2000);
  const added = sheet.getByText('Added New device. It joins your chats over the next few seconds.');
  await expect(added).toBeVisible();
  // good news reads in the sheet's own colour, not the accent that links and errors wear
  const colour = (el: Element) => getComputedStyle(el).color;
  expect(await added.evaluate(colour)).toBe(await sheet.evaluate(colour));
  await expect(sheet.getByPlaceholder('Or enter its code: link-…')).toHaveValue('');
  await expect(sheet.locator('[data-device="cc"]')).toBeVisible();
  expect((await named(page, 'devices')).length).toBe(loads + 1);
  expect((await named(page, 'finish_approval')).length).toBe(2);
  // the wait is over: nothing more is asked
  await page.clock.runFor(6000);
  expect((await named(page, 'finish_approval')).length).toBe(2);
});

test('a refused code shows its text; Cancel and closing the sheet while waiting cancel the approval', async ({ page, openApp }) => {
  await page.clock.install();
  await openApp(setup);
  let sheet = await openSheet(page);
  await page.evaluate(() => fake.on('start_approval', () => { throw new Error('Error: that code has expired'); }));
  await sheet.getByPlaceholder('Or enter its code: link-…').fill('link-old');
  await sheet.getByRole('button', { name: 'Continue' }).click();
  await expect(sheet.getByText('that code has expired', { exact: true })).toBeVisible();

  await page.evaluate(() => fake.on('start_approval', () => '11-22'));
  await sheet.getByPlaceholder('Name it, like Desktop (optional)').fill('  Desk  ');
  await sheet.getByRole('button', { name: 'Continue' }).click();
  await expect(sheet.getByText('11-22')).toBeVisible();
  expect((await named(page, 'start_approval')).at(-1)).toEqual({ code: 'link-old', name: 'Desk', scanned: false });
  await sheet.getByRole('button', { name: 'Cancel' }).click();
  await expect(sheet.getByRole('button', { name: 'Continue' })).toBeVisible();
  expect((await named(page, 'cancel_approval')).length).toBe(1);
  await page.clock.runFor(4000);
  expect(await named(page, 'finish_approval')).toEqual([]);

  await sheet.getByRole('button', { name: 'Continue' }).click();
  await expect(sheet.getByText('Waiting for the new device')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(sheet).toHaveCount(0);
  expect((await named(page, 'cancel_approval')).length).toBe(2);
  await page.clock.runFor(4000);
  expect(await named(page, 'finish_approval')).toEqual([]);

  // closing the sheet without a wait cancels nothing
  sheet = await openSheet(page);
  await sheet.getByRole('button', { name: 'Close' }).click();
  expect((await named(page, 'cancel_approval')).length).toBe(2);
});

test('scanning fills in a link code and submits it as scanned; the camera stops', async ({ page, openApp }) => {
  await page.clock.install();
  await page.addInitScript(withCamera, { fail: '' });
  await openApp(setup);
  const sheet = await openSheet(page);
  await page.evaluate(() => fake.on('start_approval', () => ''));
  await sheet.getByRole('button', { name: 'Scan its QR code' }).click();
  await expect(sheet.getByRole('button', { name: 'Stop scanning' })).toBeVisible();
  // a code that isn't a device's link code is passed over
  // (the page's clock moves on until the camera has been looked at)
  await page.evaluate(() => { (window as any).qrTexts.push('https://not.a.link'); });
  await expect.poll(async () => {
    await page.clock.runFor(250);
    return page.evaluate(() => (window as any).qrTexts.length);
  }).toBe(0);
  await expect(sheet.getByRole('button', { name: 'Stop scanning' })).toBeVisible();
  expect(await named(page, 'start_approval')).toEqual([]);
  await page.evaluate(() => { (window as any).qrTexts.push('link-qr77'); });
  await expect.poll(async () => {
    await page.clock.runFor(250);
    return (await named(page, 'start_approval')).length;
  }).toBe(1);
  await expect(sheet.getByText('Approving the device you scanned')).toBeVisible();
  await expect(sheet.getByText('Adding it, and sending it your settings and history')).toBeVisible();
  expect(await named(page, 'start_approval')).toEqual([{ code: 'link-qr77', name: 'New device', scanned: true }]);
  expect(await page.evaluate(() => (window as any).cameraStops)).toBeGreaterThan(0);
});

test('stopping a scan turns the camera off; a camera that fails says why', async ({ page, openApp }) => {
  await page.addInitScript(withCamera, { fail: 'Permission denied' });
  await openApp(setup);
  const sheet = await openSheet(page);
  await sheet.getByRole('button', { name: 'Scan its QR code' }).click();
  await expect(sheet.getByText("Couldn't use the camera: Permission denied")).toBeVisible();
  await expect(sheet.getByRole('button', { name: 'Scan its QR code' })).toBeVisible();

  await page.evaluate(() => {
    const md = navigator.mediaDevices as any;
    const canvas = document.createElement('canvas');
    md.getUserMedia = async () => {
      const stream = canvas.captureStream();
      for (const track of stream.getTracks()) {
        const stop = track.stop.bind(track);
        track.stop = () => { (window as any).cameraStops++; stop(); };
      }
      return stream;
    };
  });
  await sheet.getByRole('button', { name: 'Scan its QR code' }).click();
  await sheet.getByRole('button', { name: 'Stop scanning' }).click();
  await expect(sheet.getByRole('button', { name: 'Scan its QR code' })).toBeVisible();
  await expect.poll(() => page.evaluate(() => (window as any).cameraStops)).toBeGreaterThan(0);
  expect(await named(page, 'start_approval')).toEqual([]);
});

// Updates against the stand-in bridge: the page's own checks on its clock (10 s after start,
// then every six hours, while the preference is on), the banner over the chat list through
// install and restart, the Updates section of the settings screen, and What's new after a
// start on a new version. The page's clock is paused before it loads, so its timers fire only
// as a test moves the clock on.
import type { Page } from '@playwright/test';
import { test, expect } from './fixture';

const ME = { handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' };
const NEWER = { available: true, version: '0.2.0-rc.1', current: '0.1.1-rc.6', kind: 'deb', notes: null };
const SAME = { available: false, version: '0.1.1-rc.6', current: '0.1.1-rc.6', kind: 'deb', notes: null };
const SIX_HOURS = 21_600_000;

interface Arg {
  me: typeof ME;
  // What `update_check` answers: the answer, or {fail: text}.
  check: unknown;
  // How `update_install` goes: 'ok', 'wait' (until window.finishInstall()), or a failure text.
  install?: string;
  version?: string | null;
  prefs?: unknown;
  // Stored as the version last started, once per test (not again on a reload).
  seen?: string;
}

function setup(arg: Arg) {
  const w = window as any;
  w.check = arg.check;
  w.install = arg.install ?? 'ok';
  if (arg.prefs) localStorage.setItem('corvane.prefs', JSON.stringify(arg.prefs));
  if (arg.seen !== undefined && !sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('corvane.seen-version', arg.seen);
  }
  fake.on('me', () => arg.me);
  fake.on('chats', () => []);
  fake.on('profile', () => ({ name: 'Ana', links: [], has_avatar: false, v: 1 }));
  fake.on('account', () => ({ recoverable: true, backup: { on: false, elsewhere: false } }));
  fake.on('call_settings', () => ({ direct: false }));
  fake.on('audio_devices', () => ({ inputs: [], outputs: [] }));
  fake.on('audio_meter', () => 0);
  fake.on('app_version', () => {
    if (arg.version === null) throw new Error('no version');
    return arg.version ?? '0.1.1-rc.6';
  });
  fake.on('update_check', () => {
    const c = w.check;
    if (c && typeof c === 'object' && 'fail' in c) throw new Error(c.fail);
    return c;
  });
  fake.on('update_install', () => {
    if (w.install === 'ok') return { installed: '0.2.0-rc.1' };
    if (w.install === 'wait') return new Promise((done) => (w.finishInstall = () => done({ installed: '0.2.0-rc.1' })));
    throw new Error(w.install);
  });
}

async function start(page: Page, openApp: any, arg: Partial<Arg> = {}) {
  const t = Date.now();
  await page.clock.install({ time: t });
  await page.clock.pauseAt(t + 1000);
  await openApp(setup, { me: ME, check: NEWER, ...arg });
  await expect(page.getByRole('heading', { name: 'Chats' })).toBeVisible();
}

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);
const checks = async (page: Page) => (await named(page, 'update_check')).length;
const banner = (page: Page) => page.getByRole('status', { name: 'Update' });
const updates = (page: Page) =>
  page.getByRole('dialog', { name: 'Settings' }).getByRole('region', { name: 'Updates', exact: true });

async function openSettings(page: Page) {
  await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
  await expect(page.getByRole('dialog', { name: 'Settings' })).toBeVisible();
}

test.describe('automatic checks', () => {
  test('the first runs 10 s after start, then one every six hours', async ({ page, openApp }) => {
    await start(page, openApp, { check: SAME });
    await page.clock.runFor(9_000);
    expect(await checks(page)).toBe(0);
    await page.clock.runFor(1_000);
    await expect.poll(() => checks(page)).toBe(1);
    await page.clock.fastForward(SIX_HOURS - 20_000);
    expect(await checks(page)).toBe(1);
    await page.clock.fastForward(20_000);
    await expect.poll(() => checks(page)).toBe(2);
    await expect(banner(page)).toHaveCount(0);
  });

  test('turning the preference off in settings stops both timers; with it off nothing is checked', async ({ page, openApp }) => {
    await start(page, openApp);
    await openSettings(page);
    const box = updates(page).getByLabel('Check for updates automatically');
    await expect(box).toBeChecked();
    await box.uncheck();
    await page.clock.fastForward(2 * SIX_HOURS);
    await page.clock.runFor(1_000);
    expect(await checks(page)).toBe(0);
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('corvane.prefs')!).autoUpdate)).toBe(false);

    // Off from the start, after a reload.
    await page.reload();
    await expect(page.getByRole('heading', { name: 'Chats' })).toBeVisible();
    await page.clock.runFor(11_000);
    await page.clock.fastForward(SIX_HOURS);
    expect(await checks(page)).toBe(0);
  });

  test('a failed automatic check shows no error; a check from settings shows it', async ({ page, openApp }) => {
    await start(page, openApp, { check: { fail: 'Error: couldn\'t reach https://updates.example/m.json: timed out' } });
    await page.clock.runFor(10_000);
    await expect.poll(() => checks(page)).toBe(1);
    await openSettings(page);
    const s = updates(page);
    await expect(s.locator('.error')).toHaveCount(0);
    await expect(s.getByText(/timed out/)).toHaveCount(0);
    await s.getByRole('button', { name: 'Check now' }).click();
    await expect(s.getByText("couldn't reach https://updates.example/m.json: timed out", { exact: true })).toBeVisible();
    expect(await checks(page)).toBe(2);
  });
});

test.describe('the banner', () => {
  test('offers the update, shows it installing, then installed with Restart, which relaunches', async ({ page, openApp }) => {
    await start(page, openApp, { install: 'wait' });
    await expect(banner(page)).toHaveCount(0);
    await page.clock.runFor(10_000);
    const b = banner(page);
    await expect(b.getByText('Corvane Alpha-0.2.0-RC1 is out.', { exact: true })).toBeVisible();
    await expect(b.getByText('Updating asks for your password.', { exact: true })).toBeVisible();
    // The banner is the first thing in the chat list column, above its heading.
    expect(await page.evaluate(() => document.querySelector('aside.column')!.firstElementChild!.getAttribute('aria-label')))
      .toBe('Update');

    await b.getByRole('button', { name: 'Update' }).click();
    await expect(b.getByText(/^Installing Corvane Alpha-0\.2\.0-RC1/)).toBeVisible();
    await expect(b.locator('.dots')).toHaveCount(1);
    await expect(b.getByRole('button')).toHaveCount(0);

    // A check while installing does nothing, whether asked for or the page's own.
    await openSettings(page);
    await expect(updates(page).getByRole('button', { name: 'Check now' })).toBeDisabled();
    await page.keyboard.press('Escape');
    await page.clock.fastForward(SIX_HOURS);
    expect(await checks(page)).toBe(1);
    await expect(b.getByText(/^Installing Corvane Alpha-0\.2\.0-RC1/)).toBeVisible();

    await page.evaluate(() => (window as any).finishInstall());
    await expect(b.getByText('Corvane Alpha-0.2.0-RC1 is installed.', { exact: true })).toBeVisible();
    await expect(b.getByText('Restart to use it.', { exact: true })).toBeVisible();
    await expect.poll(async () => (await page.evaluate(() => fake.calls.map((c) => c.name)))
      .filter((n) => n.startsWith('update_') || n === 'restart')).toEqual(['update_check', 'update_install', 'restart']);
    await b.getByRole('button', { name: 'Restart' }).click();
    await expect.poll(() => named(page, 'relaunch')).toHaveLength(1);
  });

  test('Later puts it away until a check finds the update again', async ({ page, openApp }) => {
    await start(page, openApp);
    await page.clock.runFor(10_000);
    await banner(page).getByRole('button', { name: 'Later' }).click();
    await expect(banner(page)).toHaveCount(0);
    await page.clock.fastForward(SIX_HOURS);
    await expect(banner(page).getByText('Corvane Alpha-0.2.0-RC1 is out.')).toBeVisible();
  });

  test('a failed install shows the failure and offers the update again', async ({ page, openApp }) => {
    await start(page, openApp, { install: 'Error: the update was cancelled at the password prompt' });
    await page.clock.runFor(10_000);
    const b = banner(page);
    await b.getByRole('button', { name: 'Update' }).click();
    await expect(b.getByText('the update was cancelled at the password prompt', { exact: true })).toBeVisible();
    await expect(b.getByText('Corvane Alpha-0.2.0-RC1 is out.')).toBeVisible();
    await expect(b.getByRole('button', { name: 'Update' })).toBeEnabled();
    await expect(b.getByRole('button', { name: 'Later' })).toBeVisible();
    expect(await named(page, 'restart')).toEqual([]);

    // Trying again clears the failure.
    await page.evaluate(() => ((window as any).install = 'ok'));
    await b.getByRole('button', { name: 'Update' }).click();
    await expect(b.getByText('Corvane Alpha-0.2.0-RC1 is installed.')).toBeVisible();
    await expect(b.getByText('the update was cancelled at the password prompt')).toHaveCount(0);
  });
});

test.describe('the Updates section', () => {
  test('shows the running version and how it was installed, and the outcome of each check', async ({ page, openApp }) => {
    await start(page, openApp, { check: SAME });
    await openSettings(page);
    const s = updates(page);
    await expect(s.getByText(/^From .+, signed with Corvane's release key\. A download that doesn't match the key is never installed\.$/))
      .toBeVisible();
    await expect(s.locator('.version')).toHaveText('Corvane Alpha-0.1.1-RC6');
    await s.getByRole('button', { name: 'Check now' }).click();
    await expect(s.getByText('You have the newest Corvane.')).toBeVisible();
    await expect(s.locator('.version')).toHaveText('Corvane Alpha-0.1.1-RC6 · installed as a .deb');

    await page.evaluate((a) => ((window as any).check = a), { ...NEWER, kind: 'arch' });
    await s.getByRole('button', { name: 'Check now' }).click();
    await expect(s.getByText('Corvane Alpha-0.2.0-RC1 is out: update from the chat list.')).toBeVisible();
    await expect(s.locator('.version')).toHaveText('Corvane Alpha-0.1.1-RC6 · installed as an Arch package');
    await expect(banner(page)).toHaveCount(1);

    await page.keyboard.press('Escape');
    await banner(page).getByRole('button', { name: 'Update' }).click();
    await expect(banner(page).getByText('Corvane Alpha-0.2.0-RC1 is installed.')).toBeVisible();
    await openSettings(page);
    await expect(s.getByText('Alpha-0.2.0-RC1 is installed: restart to use it.')).toBeVisible();
    await expect(s.getByRole('button', { name: 'Check now' })).toBeEnabled();
    await s.getByRole('button', { name: 'Check now' }).click();
    expect(await checks(page)).toBe(2);
  });

  test('a check in progress shows Checking and holds the button', async ({ page, openApp }) => {
    await start(page, openApp, { check: SAME });
    await page.evaluate(() => fake.on('update_check', () => new Promise((done) => ((window as any).answer = done))));
    await openSettings(page);
    const s = updates(page);
    await s.getByRole('button', { name: 'Check now' }).click();
    await expect(s.getByText(/^Checking/)).toBeVisible();
    await expect(s.getByRole('button', { name: 'Check now' })).toBeDisabled();
    await page.evaluate((a) => (window as any).answer(a), { ...SAME, kind: 'unsupported' });
    await expect(s.getByText('You have the newest Corvane.')).toBeVisible();
    await expect(s.getByText("This copy wasn't installed from a Corvane package, so it can't update itself.")).toBeVisible();
    await expect(s.locator('.version')).toHaveText('Corvane Alpha-0.1.1-RC6');
  });

  test('without the running version it shows the one the check reported, else an ellipsis', async ({ page, openApp }) => {
    await start(page, openApp, { version: null, check: { ...SAME, current: '1.4.0-beta.2', kind: 'rpm' } });
    await openSettings(page);
    const s = updates(page);
    await expect(s.locator('.version')).toHaveText('Corvane …');
    await s.getByRole('button', { name: 'Check now' }).click();
    await expect(s.locator('.version')).toHaveText('Corvane 1.4.0-Beta2 · installed as a .rpm');
  });
});

test.describe("what's new", () => {
  const sheet = (page: Page) => page.getByRole('dialog', { name: "What's new" });

  const closers: [string, (page: Page) => Promise<void>][] = [
    ['Got it', (page) => sheet(page).getByRole('button', { name: 'Got it' }).click()],
    ['the close button', (page) => sheet(page).getByRole('button', { name: 'Close' }).click()],
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['a click outside', (page) => page.mouse.click(20, 780)],
  ];
  for (const [label, close] of closers) {
    test(`after a new version it shows once, and ${label} closes it`, async ({ page, openApp }) => {
      await start(page, openApp, { seen: '0.1.1-rc.5' });
      const s = sheet(page);
      await expect(s.getByText("What's new in Corvane Alpha-0.1.1-RC6")).toBeVisible();
      await expect(s.locator('li')).toHaveCount(5);
      await expect(s.locator('li').first()).toHaveText('Security fixes from an outside review of the protocol.');
      await close(page);
      await expect(s).toHaveCount(0);
      expect(await page.evaluate(() => localStorage.getItem('corvane.seen-version'))).toBe('0.1.1-rc.6');
      await page.reload();
      await expect(page.getByRole('heading', { name: 'Chats' })).toBeVisible();
      await expect.poll(async () => (await named(page, 'app_version')).length).toBeGreaterThan(0);
      await expect(s).toHaveCount(0);
    });
  }

  test('the older notes read as written', async ({ page, openApp }) => {
    await start(page, openApp, { seen: '0.1.1-rc.4', version: '0.1.1-rc.5' });
    const s = sheet(page);
    await expect(s.getByText("What's new in Corvane Alpha-0.1.1-RC5")).toBeVisible();
    await expect(s.locator('li')).toHaveCount(8);
    await expect(s.locator('li').first())
      .toHaveText('Calls come back after a Wi-Fi blip or a network change, instead of staying on “Reconnecting…”.');
  });

  const quiet: [string, Partial<Arg>][] = [
    ['on a first start', {}],
    ['for the same version again', { seen: '0.1.1-rc.6' }],
    ['for a version without notes', { seen: '0.1.1-rc.6', version: '0.1.2' }],
  ];
  for (const [label, arg] of quiet) {
    test(`nothing shows ${label}`, async ({ page, openApp }) => {
      await start(page, openApp, arg);
      await expect.poll(() => page.evaluate(() => localStorage.getItem('corvane.seen-version')))
        .toBe(arg.version ?? '0.1.1-rc.6');
      await expect(sheet(page)).toHaveCount(0);
    });
  }
});

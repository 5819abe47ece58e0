// The settings screen: its frame, and each section's settings and actions against the stand-in
// bridge. Preferences are checked by reloading the page and reading them back.
import type { Page } from '@playwright/test';
import { test, expect } from './fixture';

const ME = { handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' };

interface Arg {
  me: typeof ME;
  profile?: unknown;
  // The answer of `keep_running`, or 'fail' for a failure.
  keep?: unknown;
}

function setup(arg: Arg) {
  fake.on('me', () => arg.me);
  fake.on('chats', () => []);
  fake.on('profile', ({ id }) => (id === 'me'
    ? (arg.profile ?? { name: 'Ana', bio: 'Rows boats.', links: [{ url: 'https://ana.example' }], invite: null, has_avatar: false, v: 1 })
    : null));
  fake.on('account', () => ({ recoverable: true, backup: { on: false, elsewhere: false } }));
  fake.on('call_settings', (a) => ({ direct: a.direct ?? false }));
  fake.on('audio_devices', () => ({
    inputs: [{ id: 'hda-in', name: 'Built-in mic', default: true }, { id: 'usb-in', name: 'USB headset', default: false }],
    outputs: [{ id: 'hda-out', name: 'Built-in speakers', default: true }],
  }));
  fake.on('audio_meter', () => 0.5);
  fake.on('keep_running', () => {
    if (arg.keep === 'fail') throw new Error('Error: no tray state');
    return arg.keep ?? { on: true, tray: true };
  });
  fake.on('app_version', () => '0.1.1-rc.6');
}

async function start(page: Page, openApp: any, arg: Partial<Arg> = {}) {
  await openApp(setup, { me: ME, ...arg });
  await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
  const screen = page.getByRole('dialog', { name: 'Settings' });
  await expect(screen).toBeVisible();
  return screen;
}

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);
const section = (page: Page, name: string) =>
  page.getByRole('dialog', { name: 'Settings' }).getByRole('region', { name, exact: true });

test.describe('the frame', () => {
  test('opens from the rail and with Ctrl-comma, closes with Back to chats and Escape, and reloads on each opening', async ({ page, openApp }) => {
    const screen = await start(page, openApp);
    const nav = screen.getByRole('navigation', { name: 'Settings sections' });
    for (const name of ['Public profile', 'Handle', 'Calls', 'Appearance', 'Notifications', 'Keep running',
      'Updates', 'Keyboard shortcuts', 'Diagnostics']) {
      await expect(nav.getByRole('button', { name, exact: true })).toBeVisible();
    }
    await expect(screen.getByText('@ana.chat.example', { exact: true }).first()).toBeVisible();
    await expect.poll(() => named(page, 'notify_permission')).toEqual([{ request: false }]);
    expect(await named(page, 'profile')).toContainEqual({ id: 'me', refresh: true });

    const presenceBefore = (await named(page, 'my_presence')).length;
    await screen.getByRole('button', { name: 'Back to chats' }).click();
    await expect(screen).toHaveCount(0);
    await expect.poll(async () => (await named(page, 'my_presence')).length).toBeGreaterThan(presenceBefore);

    await page.keyboard.press('Control+,');
    await expect(screen).toBeVisible();
    // The second opening reads the profile, the account and the call settings again.
    await expect.poll(async () => (await named(page, 'account')).length).toBe(2);
    await expect.poll(async () => (await named(page, 'call_settings')).length).toBe(2);
    await page.keyboard.press('Escape');
    await expect(screen).toHaveCount(0);
  });

  test('what is typed survives closing and opening, and a navigation row marks its section', async ({ page, openApp }) => {
    const screen = await start(page, openApp);
    await screen.getByLabel('Bio').fill('Half typed');
    await page.keyboard.press('Escape');
    await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
    await expect(screen.getByLabel('Bio')).toHaveValue('Half typed');
    const row = screen.getByRole('button', { name: 'Diagnostics', exact: true });
    await row.click();
    await expect(row).toHaveAttribute('aria-current', 'true');
    await expect(section(page, 'Diagnostics')).toBeInViewport();
  });

  test('a notice about the recovery code opens settings', async ({ page, openApp }) => {
    await openApp(setup, { me: ME });
    await expect(page.getByText('Nobody yet. Add someone, or make an invite code.')).toBeVisible();
    await page.evaluate(() => fake.emit('corvane://updates', [
      { kind: 'account-alert', level: 'alarm', text: 'Write down your recovery code.' }]));
    await page.getByRole('button', { name: 'Open settings' }).click();
    await expect(page.getByRole('dialog', { name: 'Settings' })).toBeVisible();
  });

  test('the running version is kept as the one last started', async ({ page, openApp }) => {
    await openApp(setup, { me: ME });
    await expect.poll(() => page.evaluate(() => localStorage.getItem('corvane.seen-version'))).toBe('0.1.1-rc.6');
  });
});

test.describe('public profile', () => {
  test('the form is filled from the profile and Publish sends it, links split at any white space', async ({ page, openApp }) => {
    await start(page, openApp, { profile: { name: 'Ana', bio: 'Rows boats.', links: [{ url: 'https://ana.example' }], invite: 'k', has_avatar: true, v: 2 } });
    const s = section(page, 'Public profile');
    await expect(s.getByLabel('Display name')).toHaveValue('Ana');
    await expect(s.getByLabel('Publish an invite code on it')).toBeChecked();
    await page.evaluate(() => fake.on('publish_profile', (a) => ({ name: a.name, bio: a.bio, links: [], invite: a.public_invite ? 'k' : null, has_avatar: false, v: 3 })));
    await s.getByLabel('Links, one per line (https only, up to 5)').fill('https://a.example  https://b.example\n\n');
    await s.getByRole('button', { name: 'Remove picture' }).click();
    await s.getByRole('button', { name: 'Publish' }).click();
    await expect(page.getByRole('dialog', { name: 'Settings' }).getByRole('status'))
      .toHaveText('Published. Anyone can see it, and add you with its invite code.');
    expect(await named(page, 'publish_profile')).toEqual([{
      name: 'Ana', bio: 'Rows boats.', links: ['https://a.example', 'https://b.example'], avatar: 'remove', public_invite: true,
    }]);

    await s.getByLabel('Publish an invite code on it').uncheck();
    await s.getByRole('button', { name: 'Publish' }).click();
    await expect(page.getByRole('dialog', { name: 'Settings' }).getByRole('status')).toHaveText('Published. Anyone can see it.');
    expect((await named(page, 'publish_profile'))[1].avatar).toBe('keep');

    await page.evaluate(() => fake.on('publish_profile', () => { throw new Error('Error: a link must be https'); }));
    await s.getByRole('button', { name: 'Publish' }).click();
    await expect(page.getByRole('dialog', { name: 'Settings' }).getByRole('alert')).toHaveText('a link must be https');
  });

  const refused = [
    ['a BMP', 'p.bmp', 'image/bmp', 10, 'A profile picture is a PNG, JPEG, WebP, or GIF.'],
    ['a PNG of 1,000,001 bytes', 'p.png', 'image/png', 1_000_001, 'A profile picture can be at most 1 MB.'],
  ] as const;
  for (const [label, name, mimeType, size, text] of refused) {
    test(`${label} is refused`, async ({ page, openApp }) => {
      await start(page, openApp);
      await page.locator('input[type=file]').setInputFiles({ name, mimeType, buffer: Buffer.alloc(size) });
      await expect(page.getByRole('dialog', { name: 'Settings' }).getByRole('alert')).toHaveText(text);
    });
  }

  test('a chosen picture is sent as its type and base64 data', async ({ page, openApp }) => {
    const s = await start(page, openApp);
    await page.locator('input[type=file]').setInputFiles({ name: 'p.png', mimeType: 'image/png', buffer: Buffer.from([1, 2, 3]) });
    await expect(s.getByRole('button', { name: 'Remove picture' })).toBeVisible();
    await s.getByRole('button', { name: 'Publish' }).click();
    await expect.poll(() => named(page, 'publish_profile')).toHaveLength(1);
    expect((await named(page, 'publish_profile'))[0].avatar).toEqual({ mime: 'image/png', data: 'AQID' });
  });
});

test.describe('handle', () => {
  test('the records are asked for the domain as cleaned, a word asks nothing, and a problem keeps the switch off', async ({ page, openApp }) => {
    await start(page, openApp);
    await page.evaluate(() => {
      fake.on('handle_records', ({ handle }) => ({
        url: `https://${handle}/.well-known/quendary/handle`, file: '{"id":"me-id"}', txt: 'qd=me-id',
      }));
      fake.on('check_handle', ({ handle }) => ({ handle, source: 'dns', home: 'https://chat.example', problem: `no record at ${handle}` }));
    });
    const s = section(page, 'Handle');
    const field = s.getByLabel('Use a domain you own');
    await field.fill('word');
    await field.fill('@Example.org.');
    await expect(s.getByText('Publish one of these. Either works on its own.')).toBeVisible();
    expect(await named(page, 'handle_records')).toEqual([{ handle: 'example.org' }]);
    await expect(s.getByText('qd=me-id')).toBeVisible();
    const use = s.getByRole('button', { name: 'Use @example.org' });
    await expect(use).toBeDisabled();
    await s.getByRole('button', { name: 'Check' }).click();
    await expect(s.getByText('no record at example.org')).toBeVisible();
    await expect(use).toBeDisabled();
  });

  test('a good check enables the switch, which replaces the account', async ({ page, openApp }) => {
    await start(page, openApp);
    await page.evaluate(() => {
      fake.on('handle_records', () => ({ url: 'https://kat.example/x', file: '{}', txt: 't' }));
      fake.on('check_handle', ({ handle }) => ({ handle, source: 'https', home: 'https://other.example', problem: null }));
      fake.on('set_handle', ({ handle }) => ({ handle, id: 'me-id', server: 'https://chat.example' }));
    });
    const s = section(page, 'Handle');
    await s.getByLabel('Use a domain you own').fill('kat.example');
    await s.getByRole('button', { name: 'Check' }).click();
    await expect(s.getByText('kat.example points at you, by its file.')).toBeVisible();
    await expect(s.getByText('Its home is https://other.example, but yours is https://chat.example: the home is only a hint, so this still works.')).toBeVisible();
    await s.getByRole('button', { name: 'Use @kat.example' }).click();
    await expect(s.getByText("You're @kat.example now. Your contacts' apps pick it up from your chain.")).toBeVisible();
    expect(await named(page, 'set_handle')).toEqual([{ handle: 'kat.example' }]);
    await expect(s.getByText('Your handle is @kat.example.')).toBeVisible();
    await expect(s.getByLabel('Use a domain you own')).toHaveValue('');

    await page.evaluate(() => fake.on('check_handle', () => { throw new Error('dns: timed out'); }));
    await s.getByLabel('Use a domain you own').fill('b.example');
    await s.getByRole('button', { name: 'Check' }).click();
    await expect(s.getByText('dns: timed out')).toBeVisible();
  });

  test('Copy reads Copied, and a refused clipboard says how to copy by hand', async ({ page, openApp, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await start(page, openApp);
    await page.evaluate(() => fake.on('handle_records', () => ({ url: 'https://kat.example/x', file: '{"f":1}', txt: 'qd=1' })));
    const s = section(page, 'Handle');
    await s.getByLabel('Use a domain you own').fill('kat.example');
    await s.getByRole('button', { name: 'Copy' }).last().click();
    await expect(s.getByRole('button', { name: 'Copied' })).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('qd=1');
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: () => Promise.reject(new Error('no')) },
    }));
    await s.getByRole('button', { name: 'Copy' }).first().click();
    await expect(s.getByText("Couldn't copy: select the text and copy it yourself.")).toBeVisible();
  });
});

test.describe('calls and audio', () => {
  test('direct connections are read, set, and stay as the core says when refused', async ({ page, openApp }) => {
    await start(page, openApp);
    const box = section(page, 'Calls').getByLabel('Allow direct connections');
    await expect(box).not.toBeChecked();
    await box.check();
    await expect(box).toBeChecked();
    expect(await named(page, 'call_settings')).toContainEqual({ direct: true });
    await page.evaluate(() => fake.on('call_settings', () => { throw new Error('no'); }));
    await box.click();
    await expect.poll(async () => (await named(page, 'call_settings')).length).toBe(3);
    await expect(box).toBeChecked();
  });

  test('the chosen devices are kept after a reload and told to the shell; an unplugged one is named', async ({ page, openApp }) => {
    await start(page, openApp);
    const s = section(page, 'Calls');
    const mic = s.getByLabel('Microphone');
    await expect(mic.locator('option')).toHaveText(['System default (Built-in mic)', 'Built-in mic', 'USB headset']);
    await mic.selectOption('usb-in');
    await expect.poll(() => named(page, 'audio_choose')).toContainEqual({ input: 'usb-in', output: '' });
    await expect.poll(async () => (await named(page, 'audio_meter')).some((a: { input: string }) => a.input === 'usb-in')).toBe(true);

    await page.reload();
    await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
    await expect(mic).toHaveValue('usb-in');
    await expect(s.getByText('Calls use the system default until the one you picked is connected again.')).toHaveCount(0);

    await page.evaluate(() => {
      const p = JSON.parse(localStorage.getItem('corvane.prefs')!);
      localStorage.setItem('corvane.prefs', JSON.stringify({ ...p, mic: 'bt-1' }));
    });
    await page.reload();
    await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
    await expect(mic).toHaveValue('bt-1');
    await expect(mic.locator('option:checked')).toHaveText('bt-1 (not connected)');
    await expect(s.getByText('Calls use the system default until the one you picked is connected again.')).toBeVisible();
  });

  test('the meter moves with the answers, shows a failure, retries after 3 s and stops when the screen closes', async ({ page, openApp }) => {
    await page.clock.install();
    await start(page, openApp);
    // From here the page's time moves only as the test moves it.
    await page.clock.pauseAt(Date.now() + 2000);
    const s = section(page, 'Calls');
    const polls = async () => (await named(page, 'audio_meter')).length;
    await page.clock.runFor(500);
    await expect.poll(async () => Number(await s.locator('meter').getAttribute('value'))).toBeGreaterThan(40);
    expect(await polls()).toBeGreaterThan(3);

    await page.evaluate(() => fake.on('audio_meter', () => { throw new Error('Error: no such microphone'); }));
    await page.clock.runFor(100);
    await expect(s.getByText('no such microphone')).toBeVisible();
    await expect(s.getByText(/^Say something/)).toHaveCount(0);
    const failed = await polls();
    await page.clock.runFor(2800);
    expect(await polls()).toBe(failed);
    await page.evaluate(() => fake.on('audio_meter', () => 0));
    await page.clock.runFor(200);
    await expect.poll(polls).toBeGreaterThan(failed);
    await expect(s.getByText(/^Say something/)).toBeVisible();

    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog', { name: 'Settings' })).toHaveCount(0);
    const closed = await polls();
    await page.clock.runFor(5000);
    expect(await polls()).toBe(closed);
  });

  test('Test speaker plays on the chosen speaker and shows a failure', async ({ page, openApp }) => {
    await start(page, openApp);
    const s = section(page, 'Calls');
    await s.getByRole('button', { name: 'Test speaker' }).click();
    await expect.poll(() => named(page, 'audio_test')).toEqual([{ output: '' }]);
    await page.evaluate(() => fake.on('audio_test', () => { throw new Error('speaker busy'); }));
    await expect(s.getByRole('button', { name: 'Test speaker' })).toBeEnabled();
    await s.getByRole('button', { name: 'Test speaker' }).click();
    await expect(s.getByText('speaker busy')).toBeVisible();
  });
});

test('appearance and notification settings are kept after a reload', async ({ page, openApp }) => {
  await start(page, openApp);
  const app = section(page, 'Appearance');
  await app.getByLabel('Font').selectOption('Inter');
  await app.getByLabel('Monospace').selectOption('System');
  await app.getByLabel('Link previews').uncheck();
  await app.getByLabel('Stats for nerds').check();
  const n = section(page, 'Notifications');
  await n.getByLabel('Show the message text').uncheck();
  await n.getByLabel('Play a sound').uncheck();
  await n.getByLabel('Notify me of new messages').uncheck();
  await expect(n.getByLabel('Show the message text')).toBeDisabled();
  await expect(n.getByLabel('Play a sound')).toBeDisabled();

  await page.reload();
  await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
  await expect(app.getByLabel('Font')).toHaveValue('Inter');
  await expect(app.getByLabel('Monospace')).toHaveValue('System');
  await expect(app.getByLabel('Link previews')).not.toBeChecked();
  await expect(app.getByLabel('Stats for nerds')).toBeChecked();
  await expect(n.getByLabel('Notify me of new messages')).not.toBeChecked();
  await expect(n.getByLabel('Show the message text')).not.toBeChecked();
  await expect(n.getByLabel('Play a sound')).not.toBeChecked();
  expect(await page.evaluate(() => document.documentElement.style.getPropertyValue('--font-text'))).toContain("'Inter'");

  // Turning notifications on asks the system for permission.
  await n.getByLabel('Notify me of new messages').check();
  await expect.poll(() => named(page, 'notify_permission')).toContainEqual({ request: true });
  await expect(n.getByLabel('Play a sound')).toBeEnabled();
});

test('do not disturb follows the shell and is set from settings', async ({ page, openApp }) => {
  await start(page, openApp);
  const box = section(page, 'Notifications').getByLabel('Do not disturb');
  await expect(box).not.toBeChecked();
  await box.check();
  await expect.poll(() => named(page, 'set_dnd')).toEqual([{ on: true }]);
  await page.evaluate(() => fake.emit('corvane://dnd', false));
  await expect(box).not.toBeChecked();
});

test.describe('keep running', () => {
  test('with a tray it is read and set, and a refusal shows its text', async ({ page, openApp }) => {
    await start(page, openApp);
    const s = section(page, 'Keep running');
    const box = s.getByLabel('Keep Corvane running when the window is closed');
    await expect(box).toBeChecked();
    await expect(s.getByText(/^Calls and notifications keep working/)).toBeVisible();
    await box.uncheck();
    await expect.poll(() => named(page, 'set_keep_running')).toEqual([{ on: false }]);
    await page.evaluate(() => fake.on('set_keep_running', () => { throw new Error('shell.json: read-only'); }));
    await box.click();
    await expect(s.getByText('shell.json: read-only')).toBeVisible();
    await expect(box).not.toBeChecked();
  });

  test('without a tray it cannot be changed', async ({ page, openApp }) => {
    await start(page, openApp, { keep: { on: false, tray: false } });
    const s = section(page, 'Keep running');
    await expect(s.getByText('This desktop has no tray to bring the window back from, so closing the window quits Corvane.')).toBeVisible();
    await expect(s.getByLabel('Keep Corvane running when the window is closed')).toBeDisabled();
  });

  test('a failed read shows its text and leaves the box disabled', async ({ page, openApp }) => {
    await start(page, openApp, { keep: 'fail' });
    const s = section(page, 'Keep running');
    await expect(s.getByText('no tray state', { exact: true })).toBeVisible();
    await expect(s.getByLabel('Keep Corvane running when the window is closed')).toBeDisabled();
  });
});

test.describe('diagnostics', () => {
  const cases = [
    ['the log', 'corvane 0.1.1\nsync ok', 'corvane 0.1.1\nsync ok'],
    ['an empty log', '', 'Nothing recorded yet.'],
  ] as const;
  for (const [label, answer, copied] of cases) {
    test(`Copy diagnostics copies ${label}`, async ({ page, openApp, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await start(page, openApp);
      await page.evaluate((a) => fake.on('diagnostics', () => a), answer);
      const s = section(page, 'Diagnostics');
      await s.getByRole('button', { name: 'Copy diagnostics' }).click();
      await expect(s.getByRole('button', { name: 'Copied' })).toBeVisible();
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(copied);
    });
  }

  test('a failure shows its text beside the button', async ({ page, openApp }) => {
    await start(page, openApp);
    await page.evaluate(() => fake.on('diagnostics', () => { throw new Error('Error: diagnostics: locked'); }));
    const s = section(page, 'Diagnostics');
    await s.getByRole('button', { name: 'Copy diagnostics' }).click();
    await expect(s.getByText('diagnostics: locked', { exact: true })).toBeVisible();
    await expect(s.getByRole('button', { name: 'Copy diagnostics' })).toBeVisible();
  });
});

test('the keyboard shortcuts are listed', async ({ page, openApp }) => {
  await start(page, openApp);
  const s = section(page, 'Keyboard shortcuts');
  await expect(s.locator('dt')).toHaveCount(9);
  await expect(s.getByText('Edit your last message')).toBeVisible();
});

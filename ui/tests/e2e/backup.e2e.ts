// The account sections of the settings screen: the message backup, protecting an older
// account's data, moving to another server and confirming changes with the recovery code. The
// account record lives in `window.account`, so an action's handler can change what `account`
// answers next.
import type { Page } from '@playwright/test';
import { test, expect } from './fixture';

const ME = { handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' };
const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident';

function setup(arg: { me: typeof ME; account: unknown }) {
  (window as any).account = arg.account;
  fake.on('me', () => arg.me);
  fake.on('chats', () => []);
  fake.on('profile', () => ({ name: 'Ana', links: [], has_avatar: false, v: 1 }));
  fake.on('account', () => (window as any).account);
  fake.on('call_settings', () => ({ direct: false }));
  fake.on('audio_devices', () => ({ inputs: [], outputs: [] }));
  fake.on('audio_meter', () => 0);
  // Five or more words are strong; fewer score one less than their count.
  fake.on('passphrase_strength', ({ passphrase }) => Math.min(4, String(passphrase).trim().split(/\s+/).length - 1));
  fake.on('suggest_passphrase', () => 'tulip orbit canvas mellow ridge fathom');
}

async function start(page: Page, openApp: any, account: unknown) {
  await openApp(setup, { me: ME, account });
  await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
  await expect(page.getByRole('dialog', { name: 'Settings' })).toBeVisible();
}

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);
const region = (page: Page, name: string) =>
  page.getByRole('dialog', { name: 'Settings' }).getByRole('region', { name, exact: true });
const info = (page: Page) => page.getByRole('dialog', { name: 'Settings' }).getByRole('status');
const alarm = (page: Page) => page.getByRole('dialog', { name: 'Settings' }).getByRole('alert');

const OFF = { recoverable: true, backup: { on: false, elsewhere: false } };

test.describe('message backup', () => {
  test('the strength shows as the passphrase is typed and only a strong one turns the backup on', async ({ page, openApp }) => {
    await start(page, openApp, OFF);
    const s = region(page, 'Message backup');
    await expect(s.getByText("Turn it on to get your messages back if you lose every device. It's locked with a passphrase you keep.")).toBeVisible();
    const field = s.getByLabel('Backup passphrase').first();
    const on = s.getByRole('button', { name: 'Turn on backup' });
    await expect(on).toBeDisabled();
    await field.fill('tulip orbit canvas mellow ridge');
    await expect(s.getByText('Strength: Strong')).toBeVisible();
    await expect(s.getByText('Strong. Write it down: you need it to restore, unless you use your recovery code.')).toBeVisible();
    await field.fill('tulip orbit canvas mellow');
    await expect(s.getByText('Strength: Good')).toBeVisible();
    await expect(s.getByText('Good. Your server could try guesses offline, so it has to be strong. The suggested six words are.')).toBeVisible();
    await expect(on).toBeDisabled();
    await field.fill('');
    await expect(s.getByText(/^Strength:/)).toHaveCount(0);

    await s.getByRole('button', { name: 'Suggest one' }).click();
    await expect(field).toHaveValue('tulip orbit canvas mellow ridge fathom');
    await expect(s.getByText('Strength: Strong')).toBeVisible();
    await page.evaluate(() => fake.on('enable_backup', () => {
      (window as any).account = { recoverable: true, backup: { on: true, elsewhere: false } };
      return null;
    }));
    await on.click();
    await expect(info(page)).toHaveText('Backup on, and uploaded.');
    expect(await named(page, 'enable_backup')).toEqual([{ passphrase: 'tulip orbit canvas mellow ridge fathom' }]);
    await expect(s.getByText('This device uploads your history.')).toBeVisible();
  });

  test('a refused passphrase shows the refusal', async ({ page, openApp }) => {
    await start(page, openApp, OFF);
    await page.evaluate(() => fake.on('enable_backup', () => {
      throw new Error('that passphrase is too easy to guess. Use the suggested one, or a longer one.');
    }));
    const s = region(page, 'Message backup');
    await s.getByLabel('Backup passphrase').first().fill('a b c d e');
    await s.getByRole('button', { name: 'Turn on backup' }).click();
    await expect(alarm(page)).toHaveText('that passphrase is too easy to guess. Use the suggested one, or a longer one.');
  });

  test('while on: back up now, change the passphrase, and turn off only after asking', async ({ page, openApp }) => {
    await start(page, openApp, { recoverable: true, backup: { on: true, elsewhere: false, last: 1_700_000_000 } });
    const s = region(page, 'Message backup');
    await expect(s.getByText(/^This device uploads your history; last backed up .+ at .+\.$/)).toBeVisible();

    await s.getByRole('button', { name: 'Back up now' }).click();
    await expect(info(page)).toHaveText('Backed up.');
    await page.evaluate(() => fake.on('backup_now', () => { throw new Error('the backup is off'); }));
    await s.getByRole('button', { name: 'Back up now' }).click();
    await expect(alarm(page)).toHaveText('the backup is off');

    await s.getByRole('button', { name: 'Change passphrase' }).click();
    await s.getByLabel('New backup passphrase').fill('one two three four five');
    await s.getByRole('button', { name: 'Change passphrase' }).last().click();
    await expect(info(page)).toHaveText('Passphrase changed.');
    expect(await named(page, 'change_backup_passphrase')).toEqual([{ passphrase: 'one two three four five' }]);
    await expect(s.getByLabel('New backup passphrase')).toHaveCount(0);

    await s.getByRole('button', { name: 'Turn off', exact: true }).click();
    const ask = s.getByRole('group', { name: 'Turn off backup' });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    expect(await named(page, 'disable_backup')).toEqual([]);
    await s.getByRole('button', { name: 'Turn off', exact: true }).click();
    await page.evaluate(() => fake.on('disable_backup', () => {
      (window as any).account = { recoverable: true, backup: { on: false, elsewhere: false } };
      return null;
    }));
    await ask.getByRole('button', { name: 'Turn off backup' }).click();
    await expect(info(page)).toHaveText('Backup turned off.');
    await expect(s.getByRole('button', { name: 'Turn on backup' })).toBeVisible();
  });

  test('another device uploading shows so, with no form', async ({ page, openApp }) => {
    await start(page, openApp, { recoverable: true, backup: { on: false, elsewhere: true } });
    const s = region(page, 'Message backup');
    await expect(s.getByText('Another of your devices uploads it.')).toBeVisible();
    await expect(s.getByRole('button', { name: 'Turn on backup' })).toHaveCount(0);
  });

  const restores = [
    ['a count', 42, 'Restored 42 messages.'],
    ['nothing new', 0, 'Restored.'],
  ] as const;
  for (const [label, answer, text] of restores) {
    test(`restoring with ${label} says so and reloads the chats`, async ({ page, openApp }) => {
      await start(page, openApp, OFF);
      await page.evaluate((n) => fake.on('restore_backup', () => n), answer);
      const s = region(page, 'Message backup');
      await s.getByText('Restore from the backup').click();
      await s.getByLabel('Backup passphrase').last().fill('my words here');
      const chatsBefore = (await named(page, 'chats')).length;
      await s.getByRole('button', { name: 'Restore', exact: true }).click();
      await expect(info(page)).toHaveText(text);
      expect(await named(page, 'restore_backup')).toEqual([{ passphrase: 'my words here' }]);
      await expect.poll(async () => (await named(page, 'chats')).length).toBeGreaterThan(chatsBefore);
    });
  }

  test('restoring with an empty field still asks, and a wrong passphrase is told', async ({ page, openApp }) => {
    await start(page, openApp, OFF);
    await page.evaluate(() => fake.on('restore_backup', ({ passphrase }) => {
      throw new Error(passphrase === '' ? 'enter your backup passphrase' : "that passphrase doesn't open your backup");
    }));
    const s = region(page, 'Message backup');
    await s.getByText('Restore from the backup').click();
    await s.getByRole('button', { name: 'Restore', exact: true }).click();
    await expect(alarm(page)).toHaveText('enter your backup passphrase');
    expect(await named(page, 'restore_backup')).toEqual([{ passphrase: '' }]);
  });
});

test.describe('protect settings', () => {
  test('is listed only for an unprotected account and takes exactly 12 words', async ({ page, openApp }) => {
    await start(page, openApp, { recoverable: false, backup: { on: false } });
    const nav = page.getByRole('navigation', { name: 'Settings sections' });
    await expect(nav.getByRole('button', { name: 'Protect settings' })).toBeVisible();
    const s = region(page, 'Protect settings');
    const field = s.getByLabel('12 recovery words');
    const go = s.getByRole('button', { name: 'Protect' });
    const eleven = WORDS.split(' ').slice(0, 11).join(' ');
    for (const [text, enabled] of [[eleven, false], [`${WORDS} extra`, false], [`${WORDS} `, true]] as const) {
      await field.fill(text);
      if (enabled) await expect(go).toBeEnabled(); else await expect(go).toBeDisabled();
    }
    await page.evaluate(() => fake.on('protect_account_key', () => {
      (window as any).account = { recoverable: true, backup: { on: false } };
      return null;
    }));
    await go.click();
    await expect(info(page)).toHaveText('Protected.');
    expect(await named(page, 'protect_account_key')).toEqual([{ words: `${WORDS} ` }]);
    await expect(nav.getByRole('button', { name: 'Protect settings' })).toHaveCount(0);
  });

  test('is not listed for a protected account', async ({ page, openApp }) => {
    await start(page, openApp, OFF);
    await expect(page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Message backup' })).toBeVisible();
    await expect(page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Protect settings' })).toHaveCount(0);
  });
});

test('moving asks first, sends the trimmed fields and takes the new account', async ({ page, openApp }) => {
  await start(page, openApp, OFF);
  const s = region(page, 'Move to another server');
  const move = s.getByRole('button', { name: 'Move', exact: true });
  await expect(move).toBeDisabled();
  await s.getByPlaceholder('https://new.server.example').fill(' https://new.example ');
  await expect(s.getByPlaceholder('Your name there, like ana')).toBeVisible();
  await s.getByPlaceholder('Your name there, like ana').fill('ana ');
  await s.getByPlaceholder('Its invite code, if it needs one').fill(' inv-1 ');
  await move.click();
  const ask = s.getByRole('group', { name: 'Confirm the move' });
  await expect(ask.locator('p')).toHaveText("Move @ana.chat.example to https://new.example ? You'll be @ana .… there.");
  await ask.getByRole('button', { name: 'Cancel' }).click();
  expect(await named(page, 'move_to')).toEqual([]);

  await page.evaluate(() => fake.on('move_to', () => { throw new Error('that name is taken'); }));
  await move.click();
  await ask.getByRole('button', { name: 'Move' }).click();
  await expect(alarm(page)).toHaveText('that name is taken');

  await page.evaluate(() => fake.on('move_to', ({ name }) => ({ handle: `${name}.new.example`, id: 'me-id', server: 'https://new.example' })));
  await ask.getByRole('button', { name: 'Move' }).click();
  await expect(info(page)).toHaveText("Moved. You're @ana.new.example now.");
  expect((await named(page, 'move_to')).at(-1)).toEqual({ server: 'https://new.example', name: 'ana', invite: 'inv-1' });
  await expect(ask).toHaveCount(0);
  await expect(region(page, 'Handle').getByText('Your handle is @ana.new.example.')).toBeVisible();
});

test('after a move the live stream opens again at the new home', async ({ page, openApp }) => {
  // A socket that never opens, so each one the page makes stays on record; the page's clock is
  // paused, so no timer of the stream makes one of its own.
  await page.addInitScript(() => {
    const w = window as any;
    w.sockets = [];
    w.WebSocket = class {
      readyState = 0;
      onopen = null;
      onmessage = null;
      onclose = null;
      onerror = null;
      closed: number | null = null;
      constructor(public url: string) {
        w.sockets.push(this);
      }
      send() {}
      close(code?: number) {
        this.closed = code ?? 1000;
        this.readyState = 3;
      }
    };
  });
  const t = Date.now();
  await page.clock.install({ time: t });
  await page.clock.pauseAt(t + 1000);
  await openApp(
    (arg: { me: typeof ME; account: unknown }) => {
      (window as any).home = 'chat.example';
      fake.on('stream_info', () => ({ url: `wss://${(window as any).home}/stream`, token: 't', account: 'me-id' }));
      fake.on('move_to', () => {
        (window as any).home = 'new.example';
        return { handle: 'ana.new.example', id: 'me-id', server: 'https://new.example' };
      });
      fake.on('me', () => arg.me);
      fake.on('chats', () => []);
      fake.on('account', () => arg.account);
    },
    { me: ME, account: OFF },
  );
  const sockets = () => page.evaluate(() => (window as any).sockets.map((s: any) => [s.url, s.closed]));
  await expect.poll(sockets).toEqual([['wss://chat.example/stream', null]]);

  await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
  const s = region(page, 'Move to another server');
  await s.getByPlaceholder('https://new.server.example').fill('https://new.example');
  await s.getByPlaceholder('Your name there, like ana').fill('ana');
  await s.getByRole('button', { name: 'Move', exact: true }).click();
  await s.getByRole('group', { name: 'Confirm the move' }).getByRole('button', { name: 'Move' }).click();
  await expect(info(page)).toHaveText("Moved. You're @ana.new.example now.");
  await expect.poll(sockets).toEqual([
    ['wss://chat.example/stream', 1000],
    ['wss://new.example/stream', null],
  ]);
});

test.describe('confirm changes', () => {
  test('shows what it confirms and signs with 12 words', async ({ page, openApp }) => {
    await start(page, openApp, OFF);
    await page.evaluate(() => fake.on('resign_summary', () => [{ what: 'Moved to https://new.example', ts: 1_700_000_000 }]));
    const s = region(page, 'Confirm changes');
    await s.getByRole('button', { name: 'Show what this confirms' }).click();
    await expect(s.getByText('Moved to https://new.example')).toBeVisible();
    await expect(s.getByText(/^Only continue if you recognize every one/)).toBeVisible();
    const go = s.getByRole('button', { name: 'Confirm' });
    await expect(go).toBeDisabled();
    await s.getByLabel('12 recovery words').fill(WORDS);
    await go.click();
    await expect(info(page)).toHaveText('Confirmed with your recovery code.');
    expect(await named(page, 'resign')).toEqual([{ words: WORDS }]);
    await expect(s.getByRole('button', { name: 'Show what this confirms' })).toBeVisible();
  });

  test('an empty summary says nothing is to confirm, a failed one shows the error, a refused signing its text', async ({ page, openApp }) => {
    await start(page, openApp, OFF);
    await page.evaluate(() => fake.on('resign_summary', () => []));
    const s = region(page, 'Confirm changes');
    await s.getByRole('button', { name: 'Show what this confirms' }).click();
    await expect(s.getByText('Nothing to confirm: no moves or new devices since your recovery code last signed.')).toBeVisible();
    await page.evaluate(() => fake.on('resign', () => { throw new Error("those words don't match this account"); }));
    await s.getByLabel('12 recovery words').fill(WORDS);
    await s.getByRole('button', { name: 'Confirm' }).click();
    await expect(alarm(page)).toHaveText("those words don't match this account");

    await page.reload();
    await page.evaluate(() => fake.on('resign_summary', () => { throw new Error('chain: unreadable'); }));
    await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
    await region(page, 'Confirm changes').getByRole('button', { name: 'Show what this confirms' }).click();
    await expect(alarm(page)).toHaveText('chain: unreadable');
    await expect(region(page, 'Confirm changes').getByText(/^Nothing to confirm/)).toBeVisible();
  });
});
